#include "app/nativity.h"

#include <atomic>
#include <iostream>

#include "app/drive_api.h"
#include "core/log.h"

bool standalone_mode = true;

namespace {
std::atomic<Nativity*> g_instance{nullptr};

constexpr std::string_view kRefreshTokenLine = "CORVALTINE_UPDATE_REFRESH_TOKEN:";
constexpr std::string_view kAccessTokenLine = "CORVALTINE_UPDATE_ACCESS_TOKEN:";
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

bool Nativity::keep_token(const std::string& line) {
  // Only a drive of the drive list with nobody listening: a controlling application keeps its tokens.
  if (!standalone_mode || favorites_file_.empty() || id_.empty()) return false;
  if (line.starts_with(kRefreshTokenLine)) {
    const std::string token = line.substr(kRefreshTokenLine.size());
    std::string error;
    if (token.empty()) {
      CLOG(INFO, "info") << "An empty refresh token is not stored";
    } else if (app::drive_store_password(favorites_file_, id_, token, error)) {
      CLOG(INFO, "info") << "The renewed refresh token is stored in " << favorites_file_;
    } else {
      CLOG(INFO, "info") << "The renewed refresh token cannot be stored: " << error;
    }
    return true;
  }
  // An access token lives for this run only: written out, it would be a secret in the service's log.
  return line.starts_with(kAccessTokenLine) && line.substr(kAccessTokenLine.size()) != "invalid";
}

void Nativity::send_to_parent(const std::string& line) {
  // Outside mutex_: storing the token takes the drive list's locks.
  if (keep_token(line)) return;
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
