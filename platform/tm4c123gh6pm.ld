/* Memory layout of the pravolin image on the TM4C123GH6PM.
 *
 * Flash: the vector table at address 0, then code, constants, the constructor
 * tables and the image of the initialised data. SRAM: the 2048-byte stack region
 * first (an overflow runs off the bottom of SRAM and faults instead of overwriting
 * data), then initialised data, then zeroed data. There is no heap.
 */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(ResetISR)

STACK_SIZE = 2048;

SECTIONS
{
  .intvecs 0x00000000 :
  {
    KEEP(*(.intvecs))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > FLASH

  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    __stack_start__ = .;
    . = . + STACK_SIZE;
    __stack_end__ = .;
  } > SRAM

  .data : ALIGN(4)
  {
    __data_start__ = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > SRAM AT > FLASH
  __data_load__ = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start__ = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > SRAM

  /* The initial stack value of vector 0: 512 bytes above the region's bottom.
     The run-time start-up moves SP to __stack_end__ before anything is pushed. */
  __STACK_TOP = __stack_start__ + 512;

  /* Nothing unwinds: -fno-exceptions leaves no tables worth keeping. */
  /DISCARD/ :
  {
    *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
  }
}
