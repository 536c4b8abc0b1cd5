@ Instruction sequences whose cost the simulator's time base estimates. Each
@ sequence `seq_NAME` ends at `seq_NAME_end`; the `run_*` programs run on the
@ engine from their label to `done`.
  .syntax unified
  .thumb
  .cpu cortex-m4
  .fpu fpv4-sp-d16

  .section .vectors, "a"
  .word 0x20008000
  .word done + 1

  .text
  .thumb_func
  .global done
done:
  b.n done

  .macro seq name
  .global seq_\name, seq_\name\()_end
  .endm

  seq ldr_str
seq_ldr_str:                  @ the store pipelines behind the load: 2 + 1
  ldr r0, [r1]
  str r2, [r3]
seq_ldr_str_end:

  seq ldr_ldr
seq_ldr_ldr:                  @ independent loads pipeline: 2 + 1
  ldr r0, [r1]
  ldr r2, [r3, #4]
seq_ldr_ldr_end:

  seq ldr_dependent
seq_ldr_dependent:            @ the second address is the first load's result: 2 + 2
  ldr r0, [r1]
  ldr r2, [r0]
seq_ldr_dependent_end:

  seq str_ldr
seq_str_ldr:                  @ nothing pipelines after a store: 1 + 2
  str r2, [r3]
  ldr r0, [r1]
seq_str_ldr_end:

  seq ldr_str_ldr
seq_ldr_str_ldr:              @ the store pipelines behind the load, the next load not behind the store: 2 + 1 + 2
  ldr r0, [r1]
  strb r2, [r3]
  ldrh r4, [r5]
seq_ldr_str_ldr_end:

  seq alu_ldr
seq_alu_ldr:                  @ a load after data processing does not pipeline: 1 + 2
  adds r1, #4
  ldrb r0, [r2]
seq_alu_ldr_end:

  seq alu
seq_alu:                      @ 1 each
  adds r0, r1, r2
  subs r3, #1
  cmp r0, r3
  uxtb r2, r2
seq_alu_end:

  seq push_pop
seq_push_pop:                 @ 1 + N each
  push {r4, r5, lr}
  pop {r4, r5}
seq_push_pop_end:

  seq ldm
seq_ldm:                      @ 1 + 3
  ldm r0!, {r1, r2, r3}
seq_ldm_end:

  seq pop_pc
seq_pop_pc:                   @ 1 + 2; a return: the taken cycle comes at run time
  pop {r4, pc}
seq_pop_pc_end:

  seq capture_loop
seq_capture_loop:             @ the capture engine's loop body: 2 + 1 + 1 + 1 (taken: + 1)
1:
  ldr.w r1, [r0, #0x3fc]
  strb.w r1, [r4, #-1]!
  cmp r4, r2
  bne.n 1b
seq_capture_loop_end:

  seq fp
seq_fp:                       @ a floating-point instruction, second in its block
  movs r0, #1
  vmov s0, r0
seq_fp_end:

  seq self
seq_self:                     @ a branch to itself
  b.n seq_self
seq_self_end:

@ How far below its entry SP a block takes the stack.
  seq sp_frame
seq_sp_frame:                 @ a function's frame: 20 pushed, 16 of locals: 36
  push {r4-r7, lr}
  sub sp, #16
seq_sp_frame_end:

  seq sp_deepest
seq_sp_deepest:               @ back up by 8, then down by 16: the deepest point counts, 16
  push {r4, lr}
  pop {r4, lr}
  push {r0-r3}
seq_sp_deepest_end:

  seq sp_fp_and_writeback
seq_sp_fp_and_writeback:      @ two doublewords (16), a pre-indexed store with writeback (4): 20
  vpush {d8-d9}
  str r0, [sp, #-4]!
seq_sp_fp_and_writeback_end:

  seq sp_wide
seq_sp_wide:                  @ a large frame, then a store-multiple below it: 1024 + 8
  sub.w sp, sp, #1024
  stmdb sp!, {r4, r5}
seq_sp_wide_end:

  seq sp_post_index
seq_sp_post_index:            @ down 8, up 8, up 4 after a load, down 16: 12 below entry
  sub sp, sp, #8
  add sp, #8
  ldr r0, [sp], #4
  str r1, [sp, #-16]!
seq_sp_post_index_end:

  seq sp_lost
seq_sp_lost:                  @ SP from a register: what follows is the next block's to see, 4
  push {r4}
  mov sp, r0
  push {r5, r6, r7}
seq_sp_lost_end:

@ Programs run on the engine, r0 as the test sets it.
  .thumb_func
  .global run_branch
run_branch:                   @ r0 != 0: cmp, bne taken (2) -> 3 cycles; r0 == 0: cmp, bne (1), movs, b (2) -> 5
  cmp r0, #0
  bne done
  movs r1, #1
  b done

  .thumb_func
  .global run_port_read
run_port_read:                @ ldr from the peripheral page (2 + 1 wait), then b done taken (2): 5 cycles
  ldr r1, [r0]
  b done

@ Loops run for a while from the test's r0 (a word of SRAM that reads 0).
  .thumb_func
  .global run_poll
run_poll:                     @ a busy-wait on memory nothing changes: 2 + 1 + 2 per pass
  ldr r1, [r0]
  cmp r1, #0
  beq.n run_poll
  b done

  .thumb_func
  .global run_count
run_count:                    @ counts its passes in memory, registers alike at each pass: 2 + 1 + 1 + 1 + 2
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  movs r1, #0
  b.n run_count

@ A function of an unnamed C++ namespace, as the firmware's fault handlers are: the loader
@ finds it by its plain name.
  .thumb_func
_ZN12_GLOBAL__N_18FaultISREv:
  b.n _ZN12_GLOBAL__N_18FaultISREv
