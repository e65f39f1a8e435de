/*
 * Builds the page-side transport script as text by filling three markers in a fixed template with
 * the handler name, this run's invocation key and the settings JSON. Once running in the page, the
 * script installs a frozen transport on window. The transport posts each command tagged with the
 * key and turns native answers into values or rejections. It holds callback batches until a runner
 * is registered, then hands itself to any waiters queued before it ran.
 */
#pragma once
// The script injected at document start into the main frame: the page-side
// transport with this run's invocation key, and the page's settings.
#include <string>
#include <string_view>

namespace quarlo::shell {

// `invocation_key` is hex; `settings_json` is a JSON object's text.
inline std::string bridge_script(std::string_view handler_name, std::string_view invocation_key,
                                 std::string_view settings_json) {
  // Only the top frame gets a transport. Batches that arrive before setCallbackRunner wait in
  // `early` and are replayed in arrival order once a runner is set. `settings_json` is inserted as
  // a bare expression, so it must be valid object text.
  std::string script = R"JS((() => {
  if (window !== window.top) return;
  const key = "@KEY@";
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  let runCallback = null;
  const early = [];
  // Native answers {ok: value} or {error: text, code}; post rejects with the
  // text itself, postCoded with {code, message}.
  const send = (cmd, args, coded) =>
    handler.postMessage({ key, cmd, args: args === undefined ? {} : args }).then((answer) => {
      if (answer !== null && typeof answer === "object" && Object.prototype.hasOwnProperty.call(answer, "error")) {
        throw coded ? { code: typeof answer.code === "string" ? answer.code : "failed", message: answer.error } : answer.error;
      }
      return answer === null || answer === undefined ? null : answer.ok;
    }, (failure) => {
      const message = failure instanceof Error ? failure.message : failure;
      throw coded ? { code: "failed", message: String(message) } : message;
    });
  const transport = Object.freeze({
    post: (cmd, args) => send(cmd, args, false),
    postCoded: (cmd, args) => send(cmd, args, true),
    setCallbackRunner(runner) {
      runCallback = runner;
      while (early.length > 0) {
        const [id, message] = early.shift();
        runner(id, message);
      }
    },
    // Called by the native side with [[callbackId, message], ...], in emit order.
    runCallbacks(batch) {
      for (const [id, message] of batch) {
        if (runCallback) runCallback(id, message);
        else early.push([id, message]);
      }
    },
  });
  Object.defineProperty(window, "__QUARLO_BRIDGE__", { value: transport, writable: false, configurable: false });
  window.__QUARLO_SETTINGS__ = @SETTINGS@;
  const waiting = window.__QUARLO_BRIDGE_WAITERS__;
  if (Array.isArray(waiting)) for (const ready of waiting.splice(0)) ready(transport);
})();
)JS";
  // Only the first occurrence of a marker is replaced; a marker that is not found leaves the
  // script unchanged.
  const auto replace = [&](std::string_view marker, std::string_view value) {
    const auto at = script.find(marker);
    if (at != std::string::npos) script.replace(at, marker.size(), value);
  };
  // The settings go in last because their text is arbitrary JSON that could itself contain marker
  // text. Each find starts from the beginning of the script, so an earlier replacement containing
  // a marker would be hit first.
  replace("@KEY@", invocation_key);
  replace("@HANDLER@", handler_name);
  replace("@SETTINGS@", settings_json);
  return script;
}

}  // namespace quarlo::shell
