#include "platform/json_input.h"

namespace vornek {

JsonInput JsonInput::parse(std::string_view text, int maxDepth) {
  using Json = nlohmann::json;
  bool tooDeep = false;
  // The callback sees each container as it opens, at the number of containers around it. A
  // container refused there is parsed but not kept, so the rest of the text costs linear time.
  Json::parser_callback_t limit = [&tooDeep, maxDepth](int depth, Json::parse_event_t event,
                                                       Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) {
      return true;
    }
    if (depth < maxDepth) return true;
    tooDeep = true;
    return false;
  };
  JsonInput result;
  try {
    result.value = Json::parse(text, limit, /*allow_exceptions=*/true);
  } catch (const Json::parse_error& e) {
    result.problem = Problem::malformed;
    result.byte = e.byte;
  } catch (const Json::exception&) {
    // The parser's only other complaint: a number beyond double range, such as 1e400.
    result.problem = Problem::numberTooLarge;
  }
  if (tooDeep) result.problem = Problem::tooDeep;
  if (!result.ok()) result.value = Json(Json::value_t::discarded);
  return result;
}

std::string describeJsonValue(const nlohmann::json& value, size_t maxChars) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > maxChars) {
    size_t cut = maxChars;
    // Back off to the start of a UTF-8 sequence rather than split a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

}  // namespace vornek
