#include "log_init/log.hpp"
namespace morvane::log_init {
void init_from_env() {}
}
