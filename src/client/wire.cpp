#include "client/wire.hpp"

#include <fmt/format.h>

namespace trovand::client {

std::string FailureInfo::text() const {
  if (request_error && !authentication_error && !security_error && !transport_error && !producer_cancelled) {
    return *request_error;
  }
  std::string out;
  const auto add = [&](std::string_view kind, const std::optional<std::string>& value) {
    if (!value) return;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}", kind, *value);
  };
  add("authentication error", authentication_error);
  add("security error", security_error);
  add("request error", request_error);
  add("transport error", transport_error);
  add("producer cancelled", producer_cancelled);
  if (out.empty()) out = "unspecified failure";
  return out;
}

namespace wire {
namespace {

using Error = std::string;

Result<const json::Value*, Error> member(const json::Object& object, std::string_view key) {
  const auto* value = object.find(key);
  if (!value) return fail(fmt::format("missing field `{}`", key));
  return value;
}

Result<std::string_view, Error> string_member(const json::Object& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(fmt::format("field `{}` is not a string", key));
  return std::string_view((*value)->as_string());
}

Result<Uid, Error> uid_member(const json::Object& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text) return fail(text.error());
  auto uid = Uid::parse(*text);
  if (!uid) return fail(uid.error().display());
  return *uid;
}

std::optional<FailureInfo> read_failure(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  FailureInfo info;
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* field = value.find(key);
    if (!field || !field->is_string()) return std::nullopt;
    return field->as_string();
  };
  info.authentication_error = text("authenticationError");
  info.security_error = text("securityError");
  info.request_error = text("requestError");
  info.transport_error = text("transportError");
  info.producer_cancelled = text("producerCancelled");
  return info;
}

Result<Incoming, Error> read_payload(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(std::string("the payload is not an object"));
  auto& object = parsed->as_object();
  auto type = string_member(object, "type");
  if (!type) return fail(type.error());
  if (*type == "call_result") {
    auto id = uid_member(object, "requestId");
    if (!id) return fail(id.error());
    auto result = object.take("result");
    if (!result) return fail(std::string("missing field `result`"));
    return Incoming(CallResult{*id, std::move(*result)});
  }
  if (*type == "call_failure") {
    auto id = uid_member(object, "requestId");
    if (!id) return fail(id.error());
    auto error = member(object, "error");
    if (!error) return fail(error.error());
    return Incoming(CallFailure{*id, read_failure(**error).value_or(FailureInfo{})});
  }
  if (*type == "stream_data") {
    auto id = uid_member(object, "streamId");
    if (!id) return fail(id.error());
    auto data = object.take("data");
    if (!data) return fail(std::string("missing field `data`"));
    return Incoming(StreamData{*id, std::move(*data)});
  }
  if (*type == "stream_closed") {
    auto id = uid_member(object, "streamId");
    if (!id) return fail(id.error());
    const auto* error = object.find("error");
    return Incoming(StreamClosed{*id, error ? read_failure(*error) : std::nullopt});
  }
  if (*type == "stream_next") {
    auto id = uid_member(object, "streamId");
    if (!id) return fail(id.error());
    auto count = member(object, "count");
    if (!count) return fail(count.error());
    if (!(*count)->is_uint() || (*count)->as_uint() > 0xFFFFFFFFu) return fail(std::string("invalid count"));
    return Incoming(StreamNext{*id, static_cast<std::uint32_t>((*count)->as_uint())});
  }
  return Incoming(Other{std::string(*type)});
}

void append_uid(std::string& out, std::string_view key, const Uid& uid) {
  out += ",\"";
  out += key;
  out += "\":";
  json::write_string(uid.str(), out);
}

std::string route_message(std::string_view type, const Uid& address) {
  std::string out = fmt::format("{{\"type\":\"{}\"", type);
  append_uid(out, "address", address);
  out += '}';
  return out;
}

}  // namespace

Result<Received, std::string> read_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(std::string("the message is not an object"));
  auto& object = parsed->as_object();
  auto type = string_member(object, "type");
  if (!type) return fail(type.error());
  if (*type != "envelope") return Received{Uid(), Uid(), Other{std::string(*type)}};
  auto origin = uid_member(object, "origin");
  if (!origin) return fail(origin.error());
  auto destination = uid_member(object, "destination");
  if (!destination) return fail(destination.error());
  auto payload = string_member(object, "payload");
  if (!payload) return fail(payload.error());
  auto message = read_payload(*payload);
  if (!message) return fail(message.error());
  return Received{*origin, *destination, std::move(*message)};
}

std::string envelope(const Uid& origin, const Uid& destination, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + payload.size() / 8 + 128);
  out += "{\"type\":\"envelope\"";
  append_uid(out, "destination", destination);
  append_uid(out, "origin", origin);
  out += ",\"payload\":";
  json::write_string(payload, out);
  out += '}';
  return out;
}

std::string route_opened(const Uid& address) { return route_message("opened", address); }
std::string route_closed(const Uid& address) { return route_message("closed", address); }

std::string call(const Uid& origin, const Uid& destination, const Uid& request_id, std::string_view service,
                 std::string_view method, const json::Object& args) {
  std::string payload = "{\"type\":\"call\"";
  append_uid(payload, "requestId", request_id);
  payload += ",\"service\":";
  json::write_string(service, payload);
  payload += ",\"method\":";
  json::write_string(method, payload);
  payload += ",\"args\":";
  json::write(json::Value(args), payload);
  payload += '}';
  return envelope(origin, destination, payload);
}

std::string cancel(const Uid& origin, const Uid& destination, const Uid& request_id) {
  std::string payload = "{\"type\":\"cancel_call\"";
  append_uid(payload, "requestId", request_id);
  payload += '}';
  return envelope(origin, destination, payload);
}

std::string stream_next(const Uid& origin, const Uid& destination, const Uid& stream_id, std::uint32_t count) {
  std::string payload = "{\"type\":\"stream_next\"";
  append_uid(payload, "streamId", stream_id);
  payload += fmt::format(",\"count\":{}}}", count);
  return envelope(origin, destination, payload);
}

std::string stream_data(const Uid& origin, const Uid& destination, const Uid& stream_id, std::string_view data_json) {
  std::string payload;
  payload.reserve(data_json.size() + 96);
  payload += "{\"type\":\"stream_data\"";
  append_uid(payload, "streamId", stream_id);
  payload += ",\"data\":";
  payload += data_json;
  payload += '}';
  return envelope(origin, destination, payload);
}

std::string stream_closed(const Uid& origin, const Uid& destination, const Uid& stream_id,
                          const std::optional<FailureInfo>& error) {
  std::string payload = "{\"type\":\"stream_closed\"";
  append_uid(payload, "streamId", stream_id);
  payload += ",\"error\":";
  if (!error) {
    payload += "null";
  } else {
    json::Object fields;
    const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
      if (value) fields.push_back(std::string(key), json::Value(*value));
    };
    add("authenticationError", error->authentication_error);
    add("securityError", error->security_error);
    add("requestError", error->request_error);
    add("transportError", error->transport_error);
    add("producerCancelled", error->producer_cancelled);
    json::write(json::Value(std::move(fields)), payload);
  }
  payload += '}';
  return envelope(origin, destination, payload);
}

}  // namespace wire
}  // namespace trovand::client
