#pragma once

// The configuration commands of the data server (command 120): read the
// agent's own and applied advanced options, change advanced options, and set
// the GUID and user-id extraction rules. The handlers only decode and answer;
// what a key means, whether a value may be stored and when the file is
// written is decided by the configuration package (AppConfig), whose
// operations hold the configuration lock for their work. Values the server
// sends pass its one-line rule there (CheckOneLineValue), so a value cannot
// add lines or sections to the file.
//
// All handlers run on the server reader thread. A request whose body has
// another shape than the command's, or with a value that the configuration
// refuses (logged), changes nothing and is answered empty.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "handler/handler.h"

namespace handler {

// The only language whose extraction entries are used (LanguageTypePYTHON).
inline constexpr std::uint8_t kExtractionLanguagePython = 4;

// 120/70 and 120/71: the GUID extraction rules into "service_guid_param" and
// "service_guid_return"; BYTE 1.
Answer AgentConfigSetTargetGuidExtractionSetting(common::ByteBuffer& result,
                                                 const ProtocolExtension::InputPacketData& request,
                                                 common::IMasterAgent& master);
Answer AgentConfigSetApplyPendingTargetGuidExtractionSetting(
    common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
    common::IMasterAgent& master);

// 120/80 and 120/81: the same into "service_user_param" and
// "service_user_return".
Answer AgentConfigSetTargetUserIdExtractionSetting(
    common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
    common::IMasterAgent& master);
Answer AgentConfigSetApplyPendingTargetUserIdExtractionSetting(
    common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
    common::IMasterAgent& master);

// 120/102: the body's map through AppConfig::UpdateConfValues as one
// request, one save when anything changed; an empty TLIST.
Answer AgentConfigSetAdvancedConfig(common::ByteBuffer& result,
                                    const ProtocolExtension::InputPacketData& request,
                                    common::IMasterAgent& master);

// 120/107: as 120/102, then BYTE 1 in the same body.
Answer AgentConfigSetPendingAdvancedAgentOptions(common::ByteBuffer& result,
                                                 const ProtocolExtension::InputPacketData& request,
                                                 common::IMasterAgent& master);

// 120/105 and 120/106: the advanced options of the local respectively the
// merged record as a map (empty before the first load).
Answer AgentConfigGetAgentOwnConfig(common::ByteBuffer& result,
                                    const ProtocolExtension::InputPacketData& request,
                                    common::IMasterAgent& master);
Answer AgentConfigGetAppliedConfig(common::ByteBuffer& result,
                                   const ProtocolExtension::InputPacketData& request,
                                   common::IMasterAgent& master);

// The work of the four extraction commands: the request's list of rule maps
// turned into a parameter list and a return list of "<method> {i,j}" texts,
// both stored in "SERVER" (an empty list too) and saved. A body that is not a
// list of maps with the needed entries of the right kinds is a failure and
// stores nothing; so is a text that the configuration refuses (logged), in
// either list, and then neither list is stored.
common::Status extractionSetting(std::string_view paramKey, std::string_view returnKey,
                                 const ProtocolExtension::InputPacketData& request);

// "" for no positions; else " {" + each position plus 1, joined by "," + "}":
// {0, 2} gives " {1,3}".
std::string toParamConfigText(std::span<const std::int32_t> positions);

}  // namespace handler
