#include "foundation/thread_name.h"

#include <pthread.h>

#include <string>

#include "foundation/text.h"

namespace velmo::ai {

namespace {

void name_thread(pthread_t thread, std::string_view name) {
  constexpr size_t kMaxBytes = 15;  // the kernel's limit, without the terminating zero
  const std::string text(utf8_prefix(name.substr(0, name.find('\0')), kMaxBytes));
  pthread_setname_np(thread, text.c_str());
}

}  // namespace

void set_thread_name(std::string_view name) { name_thread(pthread_self(), name); }

void set_thread_name(std::thread& thread, std::string_view name) { name_thread(thread.native_handle(), name); }

}  // namespace velmo::ai
