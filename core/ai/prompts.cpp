/*
 * Supplies the wording of prompts and the JSON schema for their answers. Texts and schema
 * descriptions both go through prompt_text, which looks them up in the prompt language and fills
 * in the named places. answer_schema builds either the single-answer form or the list form, and
 * strip_additional_properties edits such a schema in place.
 */
#include "core/ai/prompts.h"

namespace kv::ai {
namespace {

sorted_json string_prop(const char* key) {
  return sorted_json{{"type", "string"}, {"description", prompt_text(key)}};
}

}  // namespace

Language prompt_language() {
  Language l = current_language();
  return l == Language::Qps || l == Language::None ? Language::En : l;
}

std::string prompt_text(std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& args) {
  // A key absent from the catalogue yields the key itself, so a gap shows up in the prompt instead
  // of failing.
  std::string t = lookup_text(prompt_language(), key).value_or(std::string(key));
  for (const auto& [name, value] : args) {
    const std::string mark = "{" + name + "}";
    std::string out;
    // The search goes on behind each marker in the old text while the result grows separately, so
    // a value that contains its own marker is not expanded again and cannot loop.
    size_t i = 0;
    for (size_t at; (at = t.find(mark, i)) != std::string::npos; i = at + mark.size())
      out.append(t, i, at - i).append(value);
    out.append(t, i, std::string::npos);
    t = std::move(out);
  }
  return t;
}

sorted_json answer_schema(bool followup) {
  if (followup)
    return sorted_json{{"type", "object"},
                       {"properties", {{"answer", string_prop("ai.s.answer")}}},
                       {"required", {"answer"}},
                       {"additionalProperties", false}};
  // The risk enum offers only review and keep, so an answer that follows the schema cannot declare
  // an item safe.
  sorted_json item = {{"type", "object"},
                      {"properties",
                       {{"path", string_prop("ai.s.path")},
                        {"title", string_prop("ai.s.title")},
                        {"purpose", string_prop("ai.s.purpose")},
                        {"delete", string_prop("ai.s.delete")},
                        {"after", string_prop("ai.s.after")},
                        {"risk", {{"type", "string"}, {"enum", {"review", "keep"}}}}}},
                      {"required", {"path", "title", "purpose", "delete", "after", "risk"}},
                      {"additionalProperties", false}};
  return sorted_json{{"type", "object"},
                     {"properties", {{"answers", {{"type", "array"}, {"items", item}}}}},
                     {"required", {"answers"}},
                     {"additionalProperties", false}};
}

void strip_additional_properties(sorted_json& v) {
  if (v.is_object()) {
    v.erase("additionalProperties");
    for (auto& [k, x] : v.items()) strip_additional_properties(x);
  } else if (v.is_array()) {
    for (auto& x : v) strip_additional_properties(x);
  }
}

}  // namespace kv::ai
