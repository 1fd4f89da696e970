#pragma once
// The meta store keys the engine writes; flows read them through $meta and the
// meta scope of expressions.

namespace quelta::engine2 {

inline constexpr const char* kMetaBuildVersion = "build_version";
inline constexpr const char* kMetaBuildCommit = "build_commit";
inline constexpr const char* kMetaBuildTime = "build_time";
inline constexpr const char* kMetaExecMode = "exec_mode";
inline constexpr const char* kMetaRunSource = "run_source";
inline constexpr const char* kMetaRunMode = "run_mode";
// An integer: CountNodeErrors after each envelope emitted on "error".
inline constexpr const char* kMetaNodeErrors = "node_errors";
inline constexpr const char* kMetaStatus = "status";
inline constexpr const char* kMetaStatusMessage = "status_message";
inline constexpr const char* kMetaStatusHttp = "status_http";
inline constexpr const char* kMetaRootFlowId = "root_flow_id";
inline constexpr const char* kMetaRootFlowName = "root_flow_name";
inline constexpr const char* kMetaParentFlowId = "parent_flow_id";
inline constexpr const char* kMetaParentFlowName = "parent_flow_name";
inline constexpr const char* kMetaFlowId = "flow_id";
inline constexpr const char* kMetaFlowName = "flow_name";
inline constexpr const char* kMetaFlowMode = "flow_mode";
// Empty in the live store; the running node's id and name in its meta copy.
inline constexpr const char* kMetaNodeId = "node_id";
inline constexpr const char* kMetaNodeName = "node_name";

}  // namespace quelta::engine2
