/*
 * Builds the page bootstrap by filling three markers in a fixed script template: the label and
 * version become JSON string literals made by script_json, and probe becomes a bare boolean
 * literal.
 */
#include "host/bootstrap.hpp"

#include "host/bridge.hpp"

namespace sorvel::host {

std::string bootstrap_script(std::string_view label, std::string_view version, bool probe) {
  // `label` and `version` are written as escaped JSON strings, never spliced raw.
  std::string script = R"js((function () {
  "use strict";
  if (window.__SORVEL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = {
    label: @LABEL@,
    version: @VERSION@,
    probe: @PROBE@,
    pending: [],
    post: function (obj) {
      handlers.sorvel.postMessage(JSON.stringify(obj));
    },
    keep: function (msg) {
      bridge.pending.push(msg);
    },
  };
  bridge.receive = bridge.keep;
  Object.defineProperty(window, "__SORVEL__", { value: bridge, writable: false, configurable: false });
  bridge.post({ kind: "ready" });
})();
)js";
  // Replaces only the first occurrence of the marker, and the template holds each marker once.
  auto replace = [&](std::string_view marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  replace("@LABEL@", script_json(OrderedJson(std::string(label))));
  replace("@VERSION@", script_json(OrderedJson(std::string(version))));
  // probe is written as a JavaScript literal, not a string, so the page tests it directly.
  replace("@PROBE@", probe ? "true" : "false");
  return script;
}

}  // namespace sorvel::host
