/*
 * Handles configuration commands that change or report the agent's settings. Extraction-setting
 * commands read a list of maps and keep only the Python entries. Each kept entry becomes a method
 * text with its parameter positions, sorted into a parameter list or a return list by its
 * useReturn flag, and both lists are stored in one call under keys chosen by the handler.
 * Advanced-config commands apply a request map through AppConfig and rewrite the configuration
 * file only when a value changed. The two getters stream the local or the merged configuration
 * into one map.
 */
#include "handler/config_commands.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "AppConfig/app_config.h"
#include "ProtocolExtension/stream_builders.h"
#include "common/log.h"

namespace handler {

namespace {

using ProtocolExtension::TLIST;
using ProtocolExtension::TMAP;

constexpr std::string_view kLanguageType = "languageType";
constexpr std::string_view kFullMethodDescription = "fullMethodDescription";
constexpr std::string_view kUseReturnForExtraction = "useReturnForExtraction";
constexpr std::string_view kParameterIndexForExtraction = "parameterIndexForExtraction";

template <typename T>
const T* EntryOf(const TMAP& map, std::string_view key) {
  // A key present with another value kind gives null, the same as a missing key.
  return dynamic_cast<const T*>(map.Find(key));
}

// The text of a value of one of the three text kinds; none for anything else.
std::optional<std::string> TextOf(const common::TYPE* value) {
  // Any of STRING, TINY_STRING and LONG_STRING is accepted for the method description.
  if (const auto* v = dynamic_cast<const ProtocolExtension::STRING*>(value)) return v->Data;
  if (const auto* v = dynamic_cast<const ProtocolExtension::TINY_STRING*>(value)) return v->Data;
  if (const auto* v = dynamic_cast<const ProtocolExtension::LONG_STRING*>(value)) return v->Data;
  return std::nullopt;
}

void LogRefused(const common::Status& status) {
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "{}", status.message());
}

// Applies the body's map as one request; false when the body is not a map or
// the configuration refused a value (logged), and then nothing is applied.
bool applyAdvancedConfig(const ProtocolExtension::InputPacketData& request) {
  ProtocolExtension::Decoded<TMAP> body = request.GetDataAsTMAP();
  // A body that decodes to a null map is treated like one that fails to decode.
  if (!body.ok() || *body == nullptr) return false;
  common::StatusOr<bool> changed = AppConfig::UpdateConfValues(**body);
  if (!changed.ok()) {
    LogRefused(changed.status());
    return false;
  }
  // The file is rewritten only when UpdateConfValues reports a change, so an unchanged request
  // leaves it untouched.
  if (*changed) AppConfig::UpdateConfFile();
  return true;
}

Answer extractionCommand(common::ByteBuffer& result,
                         const ProtocolExtension::InputPacketData& request,
                         std::string_view paramKey, std::string_view returnKey) {
  // OK is written only on success; on failure the reply carries no bytes.
  if (extractionSetting(paramKey, returnKey, request).ok()) ProtocolExtension::WriteOK(result);
  return Answer::Reply;
}

}  // namespace

// Positions are written one-based: [0, 2] gives " {1,3}" and no positions give "", so the method
// text is left bare.
std::string toParamConfigText(std::span<const std::int32_t> positions) {
  if (positions.empty()) return "";
  std::string text = " {";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) text += ',';
    // Widened first: the largest position would overflow plus 1.
    text += std::to_string(std::int64_t{positions[i]} + 1);
  }
  text += '}';
  return text;
}

common::Status extractionSetting(std::string_view paramKey, std::string_view returnKey,
                                 const ProtocolExtension::InputPacketData& request) {
  auto body = request.GetDataAsTYPE();
  // The decode error is returned with an "extraction setting" prefix, and nothing is stored.
  if (!body.ok()) return body.status().Prefixed("extraction setting");
  const auto* list = dynamic_cast<const TLIST*>(body->get());
  if (list == nullptr) return common::Status::Error("extraction setting: the body is not a list");

  // Everything is read before anything is stored, so a malformed element
  // later in the list leaves the configuration as it was.
  AppConfig::Strings params;
  AppConfig::Strings returns;
  // Walked with an iterator: a decoded list builds one element at a time,
  // which lives until the iterator moves on.
  std::size_t i = 0;
  // `i` counts every element, skipped non-Python ones too, so error messages give the element's
  // place in the list.
  for (auto it = list->Data.begin(); it != list->Data.end(); ++it, ++i) {
    const auto* entry = dynamic_cast<const TMAP*>((*it).get());
    if (entry == nullptr) return common::Status::Errorf("extraction setting {}: not a map", i);
    const auto* language = EntryOf<ProtocolExtension::BYTE>(*entry, kLanguageType);
    std::optional<std::string> method = TextOf(entry->Find(kFullMethodDescription));
    const auto* useReturn = EntryOf<ProtocolExtension::BYTE>(*entry, kUseReturnForExtraction);
    // All three fields are required even for entries of other languages, which are skipped only
    // after this check.
    if (language == nullptr || !method || useReturn == nullptr) {
      return common::Status::Errorf("extraction setting {}: an entry is missing", i);
    }
    // Only Python entries need and use parameter positions.
    if (language->Data != kExtractionLanguagePython) continue;
    const auto* positions = EntryOf<ProtocolExtension::INTS>(*entry, kParameterIndexForExtraction);
    if (positions == nullptr) {
      return common::Status::Errorf("extraction setting {}: no parameter positions", i);
    }
    std::string text = *method + toParamConfigText(positions->Data);
    (useReturn->Data != 0 ? returns : params).push_back(std::move(text));
  }

  // Both lists or neither: a refused text in one leaves the other alone too.
  AppConfig::ServerConfChange changes[] = {{paramKey, std::move(params)},
                                           {returnKey, std::move(returns)}};
  // Empty lists are passed as well, so a request with no Python entries stores empty lists under
  // both keys.
  common::StatusOr<bool> stored = AppConfig::UpdateServerConfValues(changes, true);
  if (!stored.ok()) {
    LogRefused(stored.status());
    return stored.status();
  }
  return common::Status::Ok();
}

Answer AgentConfigSetTargetGuidExtractionSetting(common::ByteBuffer& result,
                                                 const ProtocolExtension::InputPacketData& request,
                                                 common::IMasterAgent&) {
  // This handler and the apply-pending one below share the same keys and do the same work.
  return extractionCommand(result, request, "service_guid_param", "service_guid_return");
}

Answer AgentConfigSetApplyPendingTargetGuidExtractionSetting(
    common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
    common::IMasterAgent&) {
  return extractionCommand(result, request, "service_guid_param", "service_guid_return");
}

Answer AgentConfigSetTargetUserIdExtractionSetting(
    common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
    common::IMasterAgent&) {
  // The user-id pair uses its own keys but the same parsing as the GUID pair.
  return extractionCommand(result, request, "service_user_param", "service_user_return");
}

Answer AgentConfigSetApplyPendingTargetUserIdExtractionSetting(
    common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
    common::IMasterAgent&) {
  return extractionCommand(result, request, "service_user_param", "service_user_return");
}

Answer AgentConfigSetAdvancedConfig(common::ByteBuffer& result,
                                    const ProtocolExtension::InputPacketData& request,
                                    common::IMasterAgent&) {
  // On success the reply is an empty list; on failure it carries no bytes.
  if (applyAdvancedConfig(request)) ProtocolExtension::NewStreamTLIST().WriteStream(result);
  return Answer::Reply;
}

Answer AgentConfigSetPendingAdvancedAgentOptions(common::ByteBuffer& result,
                                                 const ProtocolExtension::InputPacketData& request,
                                                 common::IMasterAgent&) {
  if (applyAdvancedConfig(request)) {
    // The pending form answers an empty list followed by OK, unlike SetAdvancedConfig, which
    // writes only the list.
    ProtocolExtension::NewStreamTLIST().WriteStream(result);
    ProtocolExtension::WriteOK(result);
  }
  return Answer::Reply;
}

Answer AgentConfigGetAgentOwnConfig(common::ByteBuffer& result,
                                    const ProtocolExtension::InputPacketData&,
                                    common::IMasterAgent&) {
  ProtocolExtension::StreamTMAP options = ProtocolExtension::NewStreamTMAP();
  // The local configuration and, below, the merged one are each written as a single map.
  AppConfig::RetrieveLocalConfig(options);
  options.WriteStream(result);
  return Answer::Reply;
}

Answer AgentConfigGetAppliedConfig(common::ByteBuffer& result,
                                   const ProtocolExtension::InputPacketData&,
                                   common::IMasterAgent&) {
  ProtocolExtension::StreamTMAP options = ProtocolExtension::NewStreamTMAP();
  AppConfig::RetrieveMergedConfig(options);
  options.WriteStream(result);
  return Answer::Reply;
}

}  // namespace handler
