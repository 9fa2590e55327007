#include "host_core/cli/cli.hpp"
