@ Loop shapes for the poll fast-forward, one per image (SHAPE, set by the build). Each waits
@ on port B's DATA, a counter or an interrupt, then stores r0-r11 and APSR at the start of
@ SRAM and stops: an SVC into IntDefaultHandler, which spins. The board runs them from reset
@ at 16 MHz. Shapes 6, 8 and 10 name their loop's head `loop` and the instruction after it
@ `after_loop`, and the SysTick handler is `systick`, for the debugger's tests.
  .syntax unified
  .thumb
  .cpu cortex-m4

  .section .vectors, "a"
  .word 0x20008000
  .word reset + 1
  .rept 13
  .word IntDefaultHandler + 1   @ NMI ... PendSV
  .endr
  .word systick + 1             @ 15: SysTick

  @ SysTick's interrupt every 100000 cycles (its handler counts in r4 and at 0x20000100), and off.
  .macro systick_on
  ldr r0, =0xE000E014           @ STRELOAD
  ldr r1, =99999
  str r1, [r0]
  ldr r0, =0xE000E010           @ STCTRL: enable, interrupt, system clock
  movs r1, #7
  str r1, [r0]
  .endm
  .macro systick_off
  ldr r0, =0xE000E010
  movs r1, #0
  str r1, [r0]
  .endm
  @ Each pass `call`s a block that counts the passes at [r7], until the SysTick handler has
  @ counted three interrupts; then the count goes to r9.
  .macro three_ticks_calling call:vararg
  systick_on
  ldr r0, =0x20000100
1:
  \call
  ldr r1, [r0]
  cmp r1, #3
  bne 1b
  systick_off
  ldr r9, [r7]
  .endm

  .text
  .thumb_func
  .global reset
reset:
  ldr r0, =0x400FE608           @ RCGCGPIO: port B's clock on
  movs r1, #2
  str r1, [r0]
  ldr r0, =0x4000551C           @ GPIOB DEN: every pin a digital input
  movs r1, #0xFF
  str r1, [r0]
  ldr r2, =0x400053FC           @ GPIOB DATA, every pin
  movs r4, #0
  ldr r5, =0x5A5A0005
  ldr r6, =0x66666666
  ldr r7, =0x77777777
  ldr r8, =0x88888888
  ldr r9, =0x99999999
  ldr r10, =0xAAAAAAAA
  ldr r11, =0xBBBBBBBB

#if SHAPE == 1
  @ Count down to zero, reading the port each pass.
  ldr r0, =300000
1:
  ldr r1, [r2]
  subs r0, #1
  bne 1b
#elif SHAPE == 2
  @ Count up to an immediate.
  movs r0, #0
1:
  ldr r1, [r2]
  adds r0, #1
  cmp.w r0, #0x40000
  bne 1b
#elif SHAPE == 3
  @ Count up by 3 until at or above a register (not met exactly: 250000 is no multiple of 3).
  ldr r5, =250000
  movs r0, #0
1:
  ldr r1, [r2]
  adds r0, #3
  cmp r0, r5
  blo 1b
#elif SHAPE == 4
  @ Two counters: one up by 7 against a signed limit, one down; the first to end ends the loop.
  ldr r5, =1000000
  movs r0, #5
  ldr r3, =200000
1:
  ldr r1, [r2]
  adds r0, #7
  subs r3, #1
  beq 2f
  cmp r0, r5
  blt 1b
2:
#elif SHAPE == 5
  @ The firmware's wait, on pin 2 alone through a masked DATA address.
  ldr r2, =0x40005010
  ldr r6, [r2]
  ldr r3, =0x100000
1:
  subs r3, #1
  beq 2f
  ldr r0, [r2]
  cmp r6, r0
  beq 1b
2:
#elif SHAPE == 6
  @ The firmware's wait on every pin, with its time-out.
  ldr r6, [r2]
  uxtb r6, r6
  ldr r3, =0x100000
  .global loop
loop:
1:
  subs r3, #1
  beq 2f
  ldr r0, [r2]
  cmp r6, r0
  beq 1b
  .global after_loop
after_loop:
2:
#elif SHAPE == 7
  @ The same wait on pin 7 alone.
  ldr r2, =0x40005200
  ldr r6, [r2]
  ldr r3, =0x100000
1:
  subs r3, #1
  beq 2f
  ldr r0, [r2]
  cmp r6, r0
  beq 1b
2:
#elif SHAPE == 8
  @ Poll until three SysTick interrupts have come (the handler counts in r4), with a time-out.
  systick_on
  ldr r3, =0x100000
  .global loop
loop:
1:
  ldr r1, [r2]
  subs r3, #1
  beq 2f
  cmp r4, #3
  bne 1b
  .global after_loop
after_loop:
2:
  systick_off
#elif SHAPE == 9
  @ A delay loop that touches nothing.
  ldr r0, =400000
1:
  subs r0, #1
  bne 1b
#elif SHAPE == 10
  @ Wait on a word of SRAM the SysTick handler counts up (the firmware's receive ring, shaped so):
  @ registers and memory alike pass after pass, until the interrupt.
  systick_on
  ldr r0, =0x20000100
  .global loop
loop:
1:
  ldr r1, [r0]
  cmp r1, #3
  bne 1b
  .global after_loop
after_loop:
  systick_off
#elif SHAPE == 11
  @ C from an LSLS of the counter (its bit 30), then a MOV and a TST of constants (TST sets only N
  @ and Z): BCC ends the loop once the counter reaches 0x40000000. The counter moves by ADD.W.
  ldr r1, =0x3FFF0000
  movs r4, #0
1:
  add.w r1, r1, #2
  lsls r2, r1, #2
  mov r2, r4
  tst.w r3, #0xff
  bcc 1b
#elif SHAPE == 12
  @ V from an ADDS with a shifted operand of the counter, then a MOVS of a constant: BVC ends it.
  ldr r1, =0x1FFF0000
  ldr r5, =0x40000000
1:
  add.w r1, r1, #2
  adds.w r2, r5, r1, lsl #1
  movs r2, #0
  bvc 1b
#elif SHAPE == 13
  @ SSAT of the counter, tested by CBZ: ends when the counter reaches 0.
  ldr r1, =-100000
1:
  add.w r1, r1, #1
  ssat r2, #8, r1
  cbz r2, 2f
  b 1b
2:
#elif SHAPE == 14
  @ PKHBT's second operand is the counter: ends when its bit 15 clears (at 0x10000).
  ldr r1, =0x8000
  movs r3, #0
  movs r4, #0
1:
  add.w r1, r1, #1
  pkhbt r2, r3, r1, lsl #16
  tst.w r2, #0x80000000
  mov r2, r4
  bne 1b
#elif SHAPE == 15
  @ UMLAL's accumulators carry the counter: ends when it reaches 123457.
  movs r1, #0
  movs r4, #0
  movs r5, #0
  ldr r8, =123457
1:
  add.w r1, r1, #1
  mov r2, r1
  movs r3, #0
  umlal r2, r3, r4, r5
  teq.w r2, r8
  mov r2, r4
  bne 1b
#elif SHAPE == 16
  @ UADD16 sets GE from the counter's low halfword, SEL reads GE: ends at 0x8000.
  movs r1, #0
  movs r5, #0
  ldr r9, =0x8000
  movs r10, #1
  movs r11, #0
1:
  add.w r1, r1, #1
  uadd16 r2, r1, r9
  mov r2, r5
  sel r4, r10, r11
  tst r4, r4
  beq 1b
#elif SHAPE == 17
  @ QADD saturates in one pass only (the counter at 0x7FFFFFFF), midway through 100000: Q is set.
  ldr r0, =100000
  ldr r1, =0x7FFFFFFF - 50000
  movs r3, #1
  movs r4, #0
1:
  add.w r1, r1, #1
  qadd r2, r1, r3
  mov r2, r4
  subs r0, #1
  bne 1b
#elif SHAPE == 18
  @ Wait for three SysTick interrupts while calling a block that counts passes in SRAM with an
  @ STM naming SP (UNPREDICTABLE; the engine stores both): registers alike pass after pass.
  ldr r7, =0x20000104
  three_ticks_calling bl count
  b 2f
count:
  ldr r1, [r7]
  adds r1, #1
  .inst.w 0xe8872002            @ stm.w r7, {r1, sp}: the assembler refuses SP in the list
  movs r1, #0
  bx lr
2:
#elif SHAPE == 19
  @ Code in SRAM rewritten in place, at the same size: a called block that stored nothing when it
  @ first ran now counts passes in SRAM. Wait for three SysTick interrupts calling it.
  ldr r3, =0x20001000
  ldr r7, =0x20000104
  ldr r1, =3f
  ldm r1, {r5, r6, r12}
  stm r3, {r5, r6, r12}
  dsb
  isb
  add r9, r3, #1
  blx r9
  ldr r1, =4f
  ldm r1, {r5, r6, r12}
  stm r3, {r5, r6, r12}
  dsb
  isb
  three_ticks_calling blx r9
  b 2f
  .balign 4
3:                              @ the block as it first runs: no store
  ldr r1, [r7]
  adds r1, #1
  mov r1, r1
  movs r1, #0
  bx lr
  .balign 4
4:                              @ as rewritten: the same size, a store in the place of the MOV
  ldr r1, [r7]
  adds r1, #1
  str r1, [r7]
  movs r1, #0
  bx lr
  .balign 4
2:
#else
#error "SHAPE"
#endif

  ldr r12, =0x20000000
  stm r12!, {r0-r11}
  mrs r0, apsr
  str r0, [r12]
  svc #0
  .thumb_func
  .global IntDefaultHandler
IntDefaultHandler:
  b.n IntDefaultHandler

  .thumb_func
  .global systick
systick:
  adds r4, #1
  ldr r1, =0x20000100
  ldr r2, [r1]
  adds r2, #1
  str r2, [r1]
  bx lr
  .ltorg
