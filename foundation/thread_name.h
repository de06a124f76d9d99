#pragma once

#include <string_view>
#include <thread>

namespace velmo::ai {

// Names the calling thread for `top -H`, /proc and debuggers. Linux keeps at most 15 bytes: longer
// names are cut there (never inside a UTF-8 sequence). Best effort: a refusal is ignored.
void set_thread_name(std::string_view name);
// The same for another thread of this process, which must still be running or not yet joined.
void set_thread_name(std::thread& thread, std::string_view name);

}  // namespace velmo::ai
