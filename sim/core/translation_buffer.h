// The size of the emulator's buffer of translated host code. Unicorn 2.0's own default reserves
// 1 GiB of address space for each engine (mapped at once, touched as it fills), which a limit on
// a process's address space (ulimit -v) refuses: the program ends with "Could not allocate
// dynamic translator buffer". Unicorn from 2.0.2 takes a size through uc_ctl
// (UC_CTL_TCG_BUFFER_SIZE); Debian's 2.0.1 has no such control, so there the build links
// Unicorn's static archive with the translator's set-up wrapped to pass this size instead of the
// default (translation_buffer.cpp, sim/CMakeLists.txt).
#ifndef SIM_CORE_TRANSLATION_BUFFER_H
#define SIM_CORE_TRANSLATION_BUFFER_H

#include <unicorn/unicorn.h>

#include <cstddef>

namespace sim {

// Far more than the code of any image translates to, with the debugger's retranslations; when
// it fills, the emulator drops every translation and goes on.
inline constexpr std::size_t kTranslationBufferBytes = std::size_t{32} << 20;

// Sizes `uc`'s buffer; called right after uc_open, before anything sets the emulator up.
uc_err size_translation_buffer(uc_struct *uc);

}  // namespace sim

#endif  // SIM_CORE_TRANSLATION_BUFFER_H
