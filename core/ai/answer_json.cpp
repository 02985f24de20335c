/*
 * Parses text from an AI source under a depth limit and picks the answer text out of a web reply,
 * whose layout depends on the provider. Whether the answer is usable is left to the callers.
 */
#include "core/ai/answer_json.h"

#include "core/frame/json_reader.h"

namespace kv::ai {

std::expected<sorted_json, std::string> parse_answer_json(std::string_view text) {
  auto doc = read_json<sorted_json>(
      text, JsonRules{.repeat = Repeat::drop_object, .max_depth = kAnswerDepthLimit});
  if (!doc) return std::unexpected(doc.error().text());
  return std::move(doc->value);
}

std::string answer_text_parts(const sorted_json& reply, AiProvider p) {
  const sorted_json* parts = nullptr;
  if (p == AiProvider::Claude) {
    if (reply.is_object())
      if (auto it = reply.find("content"); it != reply.end()) parts = &*it;
  } else {
    static const sorted_json::json_pointer ptr("/candidates/0/content/parts");
    try {
      if (reply.contains(ptr)) parts = &reply.at(ptr);
    } catch (const sorted_json::exception&) {
      parts = nullptr;
    }
  }
  std::string out;
  // A reply of another shape, such as an object without parts, gives an empty string rather than a
  // failure.
  if (!parts || !parts->is_array()) return out;
  for (const auto& e : *parts) {
    if (!e.is_object()) continue;
    if (p == AiProvider::Claude) {
      auto t = e.find("type");
      // Only parts typed "text" count here; a missing type skips the part too.
      if (t == e.end() || *t != "text") continue;
    }
    auto text = e.find("text");
    if (text != e.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace kv::ai
