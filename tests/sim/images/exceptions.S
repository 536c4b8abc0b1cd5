@ Test image for the simulator's exception entry and return: thread-mode code that
@ sets up registers, lets one interrupt in, and records what it finds afterwards;
@ handlers that clobber what the hardware frame must restore. Linked at flash 0,
@ data in SRAM. Each test starts the processor at one of the *_start labels.
  .syntax unified
  .thumb
  .cpu cortex-m4
  .fpu fpv4-sp-d16

  .equ DEVICE, 0x40000000      @ the test's interrupt source: a write lowers its line
  .equ STACK_TOP, 0x20008000
  .equ CPACR, 0xE000ED88

  .section .vectors, "a"
  .word STACK_TOP
  .word done + 1
  .word done + 1               @ NMI
  .word fault_handler + 1      @ HardFault
  .rept 12
  .word done + 1
  .endr
  .word plain_handler + 1      @ interrupt 0
  .word fp_handler + 1         @ interrupt 1
  .word level_handler + 1      @ interrupt 2
  .word step_handler + 1       @ interrupt 3

  .text
  .thumb_func
  .global done
done:
  b done

  .thumb_func
  .global fault_handler
fault_handler:
  b fault_handler

@ --- registers across an interrupt ---------------------------------------------
@ r6 holds the stack pointer to run at (the test sets it): 8-byte aligned or not.
  .thumb_func
  .global regs_start
regs_start:
  cpsid i
  mov sp, r6
  ldr r0, =0x10101010
  ldr r1, =0x21212121
  ldr r2, =0x32323232
  ldr r3, =0x43434343
  ldr r12, =0xC5C5C5C5
  ldr lr, =0xE7E7E7E7
  ldr r4, =0xF80F0000          @ N Z C V Q and GE[3:0] set
  msr APSR_nzcvqg, r4
  ldr r4, =results
  cpsie i                      @ the pending interrupt is taken here
  .global regs_resume
regs_resume:
  nop
  stm r4!, {r0-r3}
  str r12, [r4], #4
  str lr, [r4], #4
  mrs r5, apsr
  str r5, [r4], #4
  mov r5, sp
  str r5, [r4], #4
  b done

  .thumb_func
plain_handler:
  ldr r0, =frame
  mov r1, sp
  str r1, [r0]                 @ where the frame went
  ldr r1, [sp, #24]
  str r1, [r0, #4]             @ stacked return address
  ldr r1, [sp, #28]
  str r1, [r0, #8]             @ stacked xPSR
  str lr, [r0, #12]            @ EXC_RETURN
  mrs r1, ipsr
  str r1, [r0, #16]
  ldr r0, =0xDEAD0000          @ clobber everything the frame restores
  mov r1, r0
  mov r2, r0
  mov r3, r0
  mov r12, r0
  msr APSR_nzcvqg, r0
  bx lr

@ --- floating-point frame ------------------------------------------------------
  .thumb_func
  .global fp_start
fp_start:
  cpsid i
  ldr r0, =CPACR
  ldr r1, =0x00F00000
  str r1, [r0]
  dsb
  isb
  ldr r0, =fp_values
  vldmia r0, {s0-s15}
  ldr r1, =0x03C00000          @ FPSCR: round towards zero, flush to zero, default NaN
  vmsr fpscr, r1
  ldr r4, =results
  cpsie i
  nop
  vstmia r4!, {s0-s15}
  vmrs r5, fpscr
  str r5, [r4], #4
  mrs r5, control
  str r5, [r4], #4
  b done

  .thumb_func
fp_handler:
  ldr r0, =frame
  mov r1, sp
  str r1, [r0]
  str lr, [r0, #12]
  mrs r1, control
  str r1, [r0, #20]            @ CONTROL in the handler (FPCA clear)
  vmov.f32 s0, #-1.0
  vmov.f32 s1, s0
  vmov.f32 s2, s0
  vmov.f32 s3, s0
  vmov.f32 s4, s0
  vmov.f32 s5, s0
  vmov.f32 s6, s0
  vmov.f32 s7, s0
  vmov.f32 s8, s0
  vmov.f32 s9, s0
  vmov.f32 s10, s0
  vmov.f32 s11, s0
  vmov.f32 s12, s0
  vmov.f32 s13, s0
  vmov.f32 s14, s0
  vmov.f32 s15, s0
  movs r1, #0
  vmsr fpscr, r1
  bx lr

@ --- a level-sensitive line: the handler runs while the line stays high ---------
  .thumb_func
  .global level_start
level_start:
  cpsie i
  .global level_spin
level_spin:
  ldr r0, =runs
  ldr r1, [r0]
  cmp r1, #0
  beq level_spin
  nop
  b done

  .thumb_func
level_handler:
  ldr r0, =runs
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  ldr r2, =limit
  ldr r2, [r2]
  cmp r1, r2
  blo 1f
  ldr r0, =DEVICE
  str r1, [r0]                 @ enough runs: lower the line
1:
  bx lr

@ --- PRIMASK and BASEPRI hold an interrupt off ----------------------------------
@ The interrupt is pending from the start; `seen` records how far thread code got.
  .thumb_func
  .global mask_start
mask_start:
  ldr r4, =step
  movs r5, #1
  str r5, [r4]                 @ step 1: PRIMASK set (by the test) and BASEPRI 0
  isb
  movs r0, #0x40
  msr basepri, r0
  cpsie i
  isb
  movs r5, #2
  str r5, [r4]                 @ step 2: PRIMASK clear, BASEPRI 0x40
  isb
  movs r0, #0
  msr basepri, r0
  isb
  movs r5, #3
  str r5, [r4]                 @ step 3: nothing masked
  isb
  b done

  .thumb_func
step_handler:
  ldr r0, =step
  ldr r0, [r0]
  ldr r1, =seen
  str r0, [r1]
  ldr r0, =DEVICE
  str r0, [r0]                 @ lower the line
  bx lr

@ --- faults ------------------------------------------------------------------
  .thumb_func
  .global unmapped_start
unmapped_start:
  ldr r0, =0x30000000
  nop
  .global unmapped_access
unmapped_access:
  ldr r1, [r0, #8]
  b done

  .thumb_func
  .global gated_start
gated_start:
  ldr r0, =DEVICE
  movs r1, #7
  adds r1, #1
  .global gated_access
gated_access:
  str r1, [r0, #4]
  b done

  .thumb_func
  .global nofpu_start
nofpu_start:
  ldr r0, =CPACR
  movs r1, #0
  str r1, [r0]
  movs r2, #3
  .global nofpu_access
nofpu_access:
  vmov s0, r2
  b done

@ A push onto a stack below SRAM: the fault is the push's, not its block's first instruction.
  .thumb_func
  .global push_start
push_start:
  ldr r0, =0x20000004
  mov sp, r0
  nop
  nop
  .global push_access
push_access:
  push {r4-r7}
  b done

  .ltorg

  .data
  .align 3
  .global results, frame, runs, limit, step, seen, fp_values
results: .space 96
frame:   .space 32
runs:    .word 0
limit:   .word 3
step:    .word 0
seen:    .word 0
fp_values:
  .float 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5, 16.5
