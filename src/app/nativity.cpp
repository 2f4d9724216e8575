#include "app/nativity.h"

#include <atomic>
#include <iostream>

bool standalone_mode = true;

namespace {
std::atomic<Nativity*> g_instance{nullptr};
}  // namespace

std::string Nativity::single_line(const std::string& line) {
  std::string s = line;
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

Nativity::Nativity(std::string mount_path, std::string id, FilesDB* database, std::string favorites_file,
                   std::ostream* out, std::istream* in)
    : mount_path_(std::move(mount_path)),
      id_(std::move(id)),
      database_(database),
      favorites_file_(std::move(favorites_file)),
      out_(out ? out : &std::cout),
      in_(in ? in : &std::cin) {}

Nativity* Nativity::instance() { return g_instance.load(std::memory_order_acquire); }

void Nativity::set_instance(Nativity* n) { g_instance.store(n, std::memory_order_release); }

void Nativity::send_to_parent(const std::string& line) {
  std::string whole = single_line(line);
  whole.push_back('\n');
  std::lock_guard lock(mutex_);
  out_->write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out_->flush();
  out_->clear();  // a vanished reader must not stop later writers
}

std::string Nativity::read_reply() {
  std::string reply;
  if (!std::getline(*in_, reply)) return std::string();
  if (!reply.empty() && reply.back() == '\r') reply.pop_back();
  return reply;
}

std::string Nativity::ask(const std::string& line) {
  std::lock_guard lock(prompt_mutex_);
  send_to_parent(line);
  return read_reply();
}

std::string Nativity::prompt(const std::string& text) {
  if (standalone_mode) return std::string();
  return ask("CORVALTINE_PROMPT:" + text);
}

std::string Nativity::prompt_password(const std::string& text) {
  if (standalone_mode) return std::string();
  return ask("CORVALTINE_PROMPT_PASSWORD:" + text);
}
