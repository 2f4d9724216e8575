#include "app/nativity.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "app/drive_api.h"
#include "core/log.h"

namespace {

constexpr std::string_view kRefreshTokenLine = "CORVALTINE_UPDATE_REFRESH_TOKEN:";
constexpr std::string_view kAccessTokenLine = "CORVALTINE_UPDATE_ACCESS_TOKEN:";

bool secret_answer(const std::string& line) {
  return line.starts_with("CORVALTINE_AUTH_PASSWORD:") || line.starts_with("CORVALTINE_PROMPT_PASSWORD:") ||
         line == "CORVALTINE_TEMPORARY_CREDENTIALS";
}

// The terminal's settings before echo was turned off, for a stop signal that comes meanwhile.
termios g_shown_typing{};

void show_typing_and_stop(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_shown_typing);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While it lives, what is typed at the terminal on standard input is not shown; the line end still is,
// so the next output starts on a line of its own. Nothing happens when standard input is no terminal.
class HiddenTyping {
 public:
  explicit HiddenTyping(bool wanted) {
    if (!wanted || !::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &shown_) != 0) return;
    g_shown_typing = shown_;
    // Only where a stop signal would end the process as it is: a handler of the drive's own (the
    // mount's dismount on SIGTERM) stays in place.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction restore {};
      restore.sa_handler = show_typing_and_stop;
      sigemptyset(&restore.sa_mask);
      if (::sigaction(sig, &restore, nullptr) == 0) handled_.push_back(sig);
    }
    termios hidden = shown_;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) == 0;
  }
  ~HiddenTyping() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &shown_);
    for (int sig : handled_) {
      struct sigaction now {};
      // Unless another handler came meanwhile (the mount's own), which stays.
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == show_typing_and_stop) ::signal(sig, SIG_DFL);
    }
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

 private:
  termios shown_{};
  bool active_ = false;
  std::vector<int> handled_;
};

}  // namespace

std::unique_ptr<ParentChannel> Nativity::make(const std::string& mount_path, const std::string& id, FilesDB* database,
                                              const std::string& favorites_file, std::ostream* out, std::istream* in) {
  return std::make_unique<Nativity>(mount_path, id, database, favorites_file, out, in);
}

Nativity::Nativity(std::string mount_path, std::string id, FilesDB* database, std::string favorites_file,
                   std::ostream* out, std::istream* in)
    : mount_path_(std::move(mount_path)),
      id_(std::move(id)),
      database_(database),
      favorites_file_(std::move(favorites_file)),
      out_(out ? out : &std::cout),
      in_(in ? in : &std::cin) {}

Nativity* Nativity::instance() { return dynamic_cast<Nativity*>(ParentChannel::instance()); }

void Nativity::set_instance(Nativity* n) { ParentChannel::set_instance(n); }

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

std::string Nativity::ask(const std::string& line) { return ask(line, secret_answer(line)); }

std::string Nativity::ask(const std::string& line, bool secret) {
  std::lock_guard lock(prompt_mutex_);
  // Off before the line goes out: whoever answers it types only once it is shown.
  HiddenTyping hidden(secret && in_ == &std::cin);
  send_to_parent(line);
  return read_reply();
}

std::string Nativity::prompt(const std::string& text, bool secret) {
  if (standalone_mode) return std::string();
  return ask("CORVALTINE_PROMPT:" + text, secret);
}

std::string Nativity::prompt_password(const std::string& text) {
  if (standalone_mode) return std::string();
  return ask("CORVALTINE_PROMPT_PASSWORD:" + text);
}
