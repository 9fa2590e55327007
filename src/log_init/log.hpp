#pragma once
// Structured logging: events with a message and named fields.
namespace morvane::log_init {
void init_from_env();
}
