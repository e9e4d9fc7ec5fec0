// The JSON text form of the IPC records: compact, fields in declared order,
// a variant as its bare name or as a one-member object. Reading is strict
// (the data files' reader): nothing but white space around the one value, no
// byte-order mark, no key twice, integers only where integers belong, objects
// and arrays nested at most IPC_MAX_JSON_DEPTH - 1 deep; a record may also be
// an array of its field values in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "control/ipc_records.hpp"
#include "runtime/result.hpp"

namespace norva {

// Objects and arrays nested this deep are refused.
inline constexpr size_t IPC_MAX_JSON_DEPTH = 128;

Result<std::string, IpcError> ipc_to_json(const IpcRequest& request);
Result<std::string, IpcError> ipc_to_json(const IpcResponse& response);
// The length of one transfer row's JSON text, as ipc_to_json writes it; none
// when the row cannot be written (a text that is not UTF-8).
std::optional<size_t> ipc_json_size(const IpcTransferEntry& row);

// Codec errors carry the reader's description of the first problem.
template <class T>
Result<T, IpcError> ipc_from_json(std::span<const uint8_t> bytes);
template <>
Result<IpcRequest, IpcError> ipc_from_json<IpcRequest>(std::span<const uint8_t> bytes);
template <>
Result<IpcResponse, IpcError> ipc_from_json<IpcResponse>(std::span<const uint8_t> bytes);

}  // namespace norva
