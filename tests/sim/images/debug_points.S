@ Test image for the debugger's watchpoints on the engine: each case starts at its *_case label,
@ makes one access in the middle of a block, and ends at `done`. The instruction after the
@ access is at the case's *_next label and sets r5 to 1, so a stop there shows that nothing
@ after the access ran. Linked at flash 0, data at the start of SRAM.
  .syntax unified
  .thumb
  .cpu cortex-m4

  .equ DEVICE, 0x40000000      @ the test's device: counts its reads and writes
  .equ STACK_TOP, 0x20008000

  .section .vectors, "a"
  .word STACK_TOP
  .word done + 1

  .data
  .align 2
  .global words
words:
  .word 0x11111111, 0x22222222, 0x33333333, 0x44444444

  .text
  .thumb_func
  .global done
done:
  b done

@ A word store to words[1].
  .thumb_func
  .global store_case
store_case:
  ldr r0, =words
  movs r1, #0x5A
  movs r5, #0
  str r1, [r0, #4]
  .global store_next
store_next:
  movs r5, #1
  b done

@ A byte store into words[1].
  .thumb_func
  .global byte_case
byte_case:
  ldr r0, =words
  movs r1, #0xA5
  movs r5, #0
  strb r1, [r0, #6]
  .global byte_next
byte_next:
  movs r5, #1
  b done

@ A word load from words[2] into r3.
  .thumb_func
  .global load_case
load_case:
  ldr r0, =words
  movs r3, #0
  movs r5, #0
  ldr r3, [r0, #8]
  .global load_next
load_next:
  movs r5, #1
  b done

@ PUSH of r4-r7 from the top of SRAM: r6 lands at STACK_TOP - 8.
  .thumb_func
  .global push_case
push_case:
  ldr r0, =STACK_TOP
  mov sp, r0
  movs r4, #0xA4
  movs r5, #0
  movs r6, #0xA6
  movs r7, #0xA7
  push {r4-r7}
  .global push_next
push_next:
  movs r5, #1
  b done

@ STM with writeback of r1-r3 to words[0..2].
  .thumb_func
  .global stm_case
stm_case:
  ldr r0, =words
  movs r1, #0xB1
  movs r2, #0xB2
  movs r3, #0xB3
  movs r5, #0
  stm r0!, {r1-r3}
  .global stm_next
stm_next:
  movs r5, #1
  b done

@ A store of 0x77 to the device's word at offset 8.
  .thumb_func
  .global device_store_case
device_store_case:
  ldr r0, =DEVICE
  movs r1, #0x77
  movs r5, #0
  str r1, [r0, #8]
  .global device_store_next
device_store_next:
  movs r5, #1
  b done

@ A load from the device's word at offset 8 into r3.
  .thumb_func
  .global device_load_case
device_load_case:
  ldr r0, =DEVICE
  movs r3, #0
  movs r5, #0
  ldr r3, [r0, #8]
  .global device_load_next
device_load_next:
  movs r5, #1
  b done

@ Two stores to words[0] with their base register moved between them: at the first, the
@ registers cannot tell which of the two made the access.
  .thumb_func
  .global ambiguous_case
ambiguous_case:
  ldr r0, =words
  ldr r6, =words
  movs r1, #0xC1
  movs r5, #0
  str r1, [r0]
  mov r0, r6
  str r1, [r0]
  movs r5, #1
  b ambiguous_end
  .global ambiguous_end
ambiguous_end:
  b done

  .ltorg
