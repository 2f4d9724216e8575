// The exchanges through which a connection gets its secrets and settings from the controlling
// application, which keeps them between runs: the credential prompt (Connection::prompt_credentials),
// the proxy prompt, and the update lines that hand new tokens back (Connection::notify_*).
//
// Every question goes out as one line and its answer is the next line read back; the pair is
// serialised by the parent channel (`ParentChannel::ask`), so concurrent prompts never receive each other's answers. Without a
// channel (the "config" mode, tests) nothing is written or read and every answer is empty.
#pragma once

#include <string>

#include "core/connection.h"

// Asks for the proxy ("CORVALTINE_PROXY_URL:*") and normalises the reply: a bare "host:port" longer
// than 10 characters gets "http://", anything holding "undefined" becomes "DIRECT". Stores the reply
// as the option "proxy" unless it is "DIRECT", and returns it. REQUIRES: the authorization lock of the
// connection that owns `options`.
std::string prompt_proxy(Connection::OptionMap& options);
