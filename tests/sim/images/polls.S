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
  ldr r0, =0xE000E014           @ STRELOAD
  ldr r1, =99999
  str r1, [r0]
  ldr r0, =0xE000E010           @ STCTRL: enable, interrupt, system clock
  movs r1, #7
  str r1, [r0]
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
  ldr r0, =0xE000E010
  movs r1, #0
  str r1, [r0]
#elif SHAPE == 9
  @ A delay loop that touches nothing.
  ldr r0, =400000
1:
  subs r0, #1
  bne 1b
#elif SHAPE == 10
  @ Wait on a word of SRAM the SysTick handler counts up (the firmware's receive ring, shaped so):
  @ registers and memory alike pass after pass, until the interrupt.
  ldr r0, =0xE000E014           @ STRELOAD
  ldr r1, =99999
  str r1, [r0]
  ldr r0, =0xE000E010
  movs r1, #7
  str r1, [r0]
  ldr r0, =0x20000100
  .global loop
loop:
1:
  ldr r1, [r0]
  cmp r1, #3
  bne 1b
  .global after_loop
after_loop:
  ldr r0, =0xE000E010
  movs r1, #0
  str r1, [r0]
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
