/*
 * Converts a command answer, held as a JSON value or as ready JSON text, into either form.
 */
#include "platform/command.hpp"

namespace tvl::platform {

Result<json::Json> answer_value(Result<Answer> answer) {
  // A failed answer passes its error through as it stands.
  if (!answer) return fail(answer.error());
  if (auto* value = std::get_if<json::Json>(&*answer)) return std::move(*value);
  return json::read_document<json::Json>(std::get<JsonText>(*answer).text);
}

std::string take_answer_text(Answer& answer) {
  if (auto* text = std::get_if<JsonText>(&answer)) return std::move(text->text);
  return json::dump_compact(std::get<json::Json>(answer));
}

}  // namespace tvl::platform
