#include "platform/command.hpp"

namespace tvl::platform {

Result<json::Json> answer_value(Result<Answer> answer) {
  if (!answer) return fail(answer.error());
  if (auto* value = std::get_if<json::Json>(&*answer)) return std::move(*value);
  return json::read_document<json::Json>(std::get<JsonText>(*answer).text);
}

}  // namespace tvl::platform
