// The configuration mode's single-page web application: one HTML document with its script and styles
// inline, compiled into the program from config_page.html.
#pragma once

#include <string_view>

namespace app {

// The document as written. It carries the placeholders "{{API_TOKEN}}", where the server puts the token
// that the page's requests must carry, and "{{SIGN_IN_SERVICES}}", where it puts the sign-in table of
// the services (a JSON object).
std::string_view config_page_html();

}  // namespace app
