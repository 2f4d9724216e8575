#include "fs/qorm.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "core/log.h"

bool is_secret_option(const std::string& key) {
  std::string k = key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"password", "passphrase", "token", "secret", "authorizationcode"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string masked_argument(const std::string& argument) {
  auto eq = argument.find('=');
  if (eq == std::string::npos || eq + 1 == argument.size()) return argument;
  auto key_start = argument.find_first_not_of("-/");
  if (key_start == std::string::npos || key_start > eq) key_start = eq;
  if (!is_secret_option(argument.substr(key_start, eq - key_start))) return argument;
  return argument.substr(0, eq + 1) + "***";
}

void Qorm::parse_options() {
  for (const std::string& arg : args) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    options[arg.substr(0, eq)] = arg.substr(eq + 1);
    std::cerr << masked_argument(arg) << std::endl;
  }
}

