#include "sim/core/translation_buffer.h"

#ifdef PRAVOLIN_UNICORN_WRAPPED
// Unicorn 2.0.1 sets its ARM translator up through tcg_exec_init_arm(uc, size), always with size
// 0 (its default). The build links the static archive with --wrap=tcg_exec_init_arm, so that call
// lands here; a Unicorn without that function fails to link rather than run with the default.
extern "C" void __real_tcg_exec_init_arm(uc_struct *uc, unsigned long tb_size);
extern "C" void __wrap_tcg_exec_init_arm(uc_struct *uc, unsigned long) {
  __real_tcg_exec_init_arm(uc, sim::kTranslationBufferBytes);
}
#endif

namespace sim {

uc_err size_translation_buffer([[maybe_unused]] uc_struct *uc) {
#ifdef PRAVOLIN_UNICORN_WRAPPED
  return UC_ERR_OK;  // the set-up itself takes the size (above)
#else
  return uc_ctl_set_tcg_buffer_size(uc, kTranslationBufferBytes);
#endif
}

}  // namespace sim
