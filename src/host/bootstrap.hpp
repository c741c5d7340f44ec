#pragma once
// The script injected at document start in every page the host shows. It gives the page
// `window.__SORVEL__` = {label, version, probe, post(obj), receive(msg), pending, keep}: `receive`
// starts as `keep`, which keeps what arrives in `pending`, until the page's own module replaces
// it (and drains `pending` in order), and the script posts {"kind":"ready"} once it has run. `probe` is true only under
// the test harness, which asks the page to note when it has painted.

#include <string>
#include <string_view>

namespace sorvel::host {

std::string bootstrap_script(std::string_view label, std::string_view version, bool probe = false);

}  // namespace sorvel::host
