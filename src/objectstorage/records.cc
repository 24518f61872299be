/*
 * Translates between the provisioning API's records and JSON. Each decoder puts a Reader over the
 * object, asks for its members one after another and returns the Reader's status, so no read needs
 * its own error check. Nested records go back through the FromJSON overloads. No member is
 * required: one that is absent or null leaves the output as it was, which in a fresh record is the
 * default. That is why the encoders can leave out a member that holds its default.
 */
#include "objectstorage/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vt::objectstorage {
namespace {

// Reads members of one object; the first mismatch is kept and later reads do nothing.
class Reader {
 public:
  // Null passes like an empty object: the reads find nothing and the output keeps its values. An
  // array, string or number sets the error at once. The reader holds a reference, so the JSON
  // value has to outlive it.
  explicit Reader(const base::Json& j) : obj_(j) {
    if (!j.is_object() && !j.is_null()) status_ = base::InvalidArgument("expected a JSON object");
  }

  void Text(std::string_view name, std::string* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_string()) return Fail(name);
      *out = v->get<std::string>();
    }
  }
  void Bool(std::string_view name, bool* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_boolean()) return Fail(name);
      *out = v->get<bool>();
    }
  }
  void OptBool(std::string_view name, std::optional<bool>* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_boolean()) return Fail(name);
      *out = v->get<bool>();
    }
  }
  void Int(std::string_view name, int64_t* out) {
    if (const base::Json* v = Get(name)) {
      // Goes by the stored type, not the value: 1.5 and also 3.0 are held as floating point and
      // fail.
      if (v->is_number_integer()) {
        // nlohmann can hold a large positive number as unsigned. 9223372036854775808, one above
        // INT64_MAX, would turn negative in the conversion to int64_t, so it is refused;
        // 9223372036854775807 still passes.
        if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return Fail(name);
        *out = v->get<int64_t>();
        return;
      }
      Fail(name);
    }
  }
  void Double(std::string_view name, double* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_number()) return Fail(name);
      *out = v->get<double>();
    }
  }
  void Time(std::string_view name, base::Time* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_string()) return Fail(name);
      auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
      if (!t) return Fail(name);
      *out = *t;
    }
  }
  void Any(std::string_view name, std::optional<base::Json>* out) {
    if (const base::Json* v = Get(name)) *out = *v;
  }
  // Adds to the map without clearing it. A value that is not a string fails the whole member, but
  // the entries read before it stay in the output.
  void TextMap(std::string_view name, std::map<std::string, std::string>* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_object()) return Fail(name);
      for (const auto& [k, item] : v->items()) {
        if (!item.is_string()) return Fail(name);
        (*out)[k] = item.get<std::string>();
      }
    }
  }
  // Decodes straight into the caller's record, so after a failure inside it the members read
  // before the bad one remain set.
  template <typename T>
  void Record(std::string_view name, T* out) {
    if (const base::Json* v = Get(name)) {
      auto st = FromJSON(*v, out);
      if (!st) return Fail(name);
    }
  }
  // Decodes into a fresh record and assigns it only on success, so a failure leaves the optional
  // as it was. An empty object still engages it: "quota":{} gives a quota with its defaults, while
  // null or no member leaves the optional alone.
  template <typename T>
  void OptRecord(std::string_view name, std::optional<T>* out) {
    if (const base::Json* v = Get(name)) {
      T rec;
      auto st = FromJSON(*v, &rec);
      // The inner message is replaced by one that names the outer member:
      // {"quota":{"max_size":"big"}} reports quota, not max_size.
      if (!st) return Fail(name);
      *out = std::move(rec);
    }
  }
  // Appends in the order of the array. Elements decoded before a bad one stay in the vector, and a
  // null element becomes an empty record.
  template <typename T>
  void List(std::string_view name, std::vector<T>* out) {
    if (const base::Json* v = Get(name)) {
      if (!v->is_array()) return Fail(name);
      for (const base::Json& item : *v) {
        T rec;
        auto st = FromJSON(item, &rec);
        if (!st) return Fail(name);
        out->push_back(std::move(rec));
      }
    }
  }

  base::Status status() const { return status_; }

 private:
  // The member, or null when absent, JSON null, or after a failure.
  const base::Json* Get(std::string_view name) {
    // Once an error is set, later reads end here, so the status names the first bad member in the
    // order the decoder asks, not in the order of the text.
    if (!status_ || !obj_.is_object()) return nullptr;
    const base::Json* v = base::FindMember(obj_, name);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // The message carries the member's name and not its value, so a secret of the wrong type does
  // not end up in the error text.
  void Fail(std::string_view name) {
    status_ = base::InvalidArgument(fmt::format("member \"{}\" has the wrong type", name));
  }

  const base::Json& obj_;
  base::Status status_;
};

}  // namespace

base::Status FromJSON(const base::Json& j, AppCredentials* out) {
  Reader r(j);
  r.Text("access_key_id", &out->access_key_id);
  r.Text("secret_access_key", &out->secret_access_key);
  r.Text("session_token", &out->session_token);
  r.Time("expires_at", &out->expires_at);
  r.Text("scope", &out->scope);
  r.Text("bucket_name", &out->bucket_name);
  r.Time("created_at", &out->created_at);
  return r.status();
}

base::Status FromJSON(const base::Json& j, ServiceState* out) {
  Reader r(j);
  r.Text("name", &out->name);
  r.Text("status", &out->status);
  r.Text("version", &out->version);
  r.Text("uptime", &out->uptime);
  r.Time("last_check", &out->last_check);
  r.Text("message", &out->message);
  return r.status();
}

namespace {
void PutText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

base::Json ToJSON(const ServiceState& v) {
  base::Json j;
  j["name"] = v.name;
  j["status"] = v.status;
  PutText(j, "version", v.version);
  PutText(j, "uptime", v.uptime);
  j["last_check"] = base::TimeJSON(v.last_check);
  PutText(j, "message", v.message);
  return j;
}

base::Json ToJSON(const BucketQuota& v) {
  base::Json j;
  j["enabled"] = v.enabled;
  if (v.max_size != 0) j["max_size"] = v.max_size;
  if (v.max_objects != 0) j["max_objects"] = v.max_objects;
  return j;
}

base::Json ToJSON(const ProvisionRequest& v) {
  base::Json j;
  j["app_id"] = v.app_id;
  j["bucket_name"] = v.bucket_name;
  PutText(j, "region", v.region);
  // Presence decides here, not content: a quota with enabled false and no limits is still written,
  // as {"enabled":false}.
  if (v.quota) j["quota"] = ToJSON(*v.quota);
  if (!v.tags.empty()) {
    base::Json tags = base::Json::object();
    // std::map iterates by key, so the tags come out sorted whatever order they were added in.
    for (const auto& [k, t] : v.tags) tags[k] = t;
    j["tags"] = std::move(tags);
  }
  // Three states: absent writes nothing, while false and true are both written, so an explicit
  // false stays distinct from no choice.
  if (v.versioning) j["versioning"] = *v.versioning;
  if (v.generate_credentials) j["generate_credentials"] = true;
  if (v.ttl_hours != 0) j["ttl_hours"] = v.ttl_hours;
  return j;
}

base::Json ToJSON(const DeprovisionRequest& v) {
  base::Json j;
  j["app_id"] = v.app_id;
  j["bucket_name"] = v.bucket_name;
  if (v.force) j["force"] = true;
  return j;
}

base::Json ToJSON(const GenerateCredentialsRequest& v) {
  base::Json j;
  j["app_id"] = v.app_id;
  j["bucket_name"] = v.bucket_name;
  if (v.ttl_hours != 0) j["ttl_hours"] = v.ttl_hours;
  return j;
}

base::Json ToJSON(const AppCredentials& v) {
  base::Json j;
  j["access_key_id"] = v.access_key_id;
  j["secret_access_key"] = v.secret_access_key;
  PutText(j, "session_token", v.session_token);
  j["expires_at"] = base::TimeJSON(v.expires_at);
  j["scope"] = v.scope;
  j["bucket_name"] = v.bucket_name;
  j["created_at"] = base::TimeJSON(v.created_at);
  return j;
}

base::Json ToJSON(const ProvisionResponse& v) {
  base::Json j;
  j["success"] = v.success;
  j["bucket_name"] = v.bucket_name;
  j["app_id"] = v.app_id;
  j["region"] = v.region;
  j["created_at"] = base::TimeJSON(v.created_at);
  if (v.credentials) j["credentials"] = ToJSON(*v.credentials);
  PutText(j, "message", v.message);
  return j;
}

// Members appear in the text in the order assigned here, which the records test compares exactly,
// with success before bucket_name and app_id. Moving an assignment changes the output.
base::Json ToJSON(const DeprovisionResponse& v) {
  base::Json j;
  j["success"] = v.success;
  j["bucket_name"] = v.bucket_name;
  j["app_id"] = v.app_id;
  j["deleted_at"] = base::TimeJSON(v.deleted_at);
  PutText(j, "message", v.message);
  return j;
}

base::Json ToJSON(const GenerateCredentialsResponse& v) {
  base::Json j;
  j["success"] = v.success;
  j["credentials"] = ToJSON(v.credentials);
  PutText(j, "message", v.message);
  return j;
}

base::Json ToJSON(const UsageReport& v) {
  base::Json j;
  j["app_id"] = v.app_id;
  j["bucket_name"] = v.bucket_name;
  j["storage_used_bytes"] = v.storage_used_bytes;
  j["object_count"] = v.object_count;
  // A limit of 0 is not written, so a reader of the JSON cannot tell it from a limit that was not
  // reported.
  if (v.quota_limit_bytes != 0) j["quota_limit_bytes"] = v.quota_limit_bytes;
  if (v.quota_used_percent != 0) j["quota_used_percent"] = v.quota_used_percent;
  j["last_modified"] = base::TimeJSON(v.last_modified);
  j["report_time"] = base::TimeJSON(v.report_time);
  return j;
}

base::Json ToJSON(const HealthStatus& v) {
  base::Json j;
  j["status"] = v.status;
  PutText(j, "version", v.version);
  PutText(j, "node_id", v.node_id);
  PutText(j, "region", v.region);
  j["timestamp"] = base::TimeJSON(v.timestamp);
  PutText(j, "uptime", v.uptime);
  if (v.storage) j["storage"] = *v.storage;
  if (v.network) j["network"] = *v.network;
  if (v.resources) j["resources"] = *v.resources;
  if (!v.services.empty()) {
    base::Json list = base::Json::array();
    for (const ServiceState& s : v.services) list.push_back(ToJSON(s));
    j["services"] = std::move(list);
  }
  return j;
}

base::Status FromJSON(const base::Json& j, BucketQuota* out) {
  Reader r(j);
  r.Bool("enabled", &out->enabled);
  r.Int("max_size", &out->max_size);
  r.Int("max_objects", &out->max_objects);
  return r.status();
}

base::Status FromJSON(const base::Json& j, ProvisionRequest* out) {
  Reader r(j);
  r.Text("app_id", &out->app_id);
  r.Text("bucket_name", &out->bucket_name);
  r.Text("region", &out->region);
  r.OptRecord("quota", &out->quota);
  r.TextMap("tags", &out->tags);
  r.OptBool("versioning", &out->versioning);
  r.Bool("generate_credentials", &out->generate_credentials);
  r.Int("ttl_hours", &out->ttl_hours);
  return r.status();
}

base::Status FromJSON(const base::Json& j, DeprovisionRequest* out) {
  Reader r(j);
  r.Text("app_id", &out->app_id);
  r.Text("bucket_name", &out->bucket_name);
  r.Bool("force", &out->force);
  return r.status();
}

base::Status FromJSON(const base::Json& j, GenerateCredentialsRequest* out) {
  Reader r(j);
  r.Text("app_id", &out->app_id);
  r.Text("bucket_name", &out->bucket_name);
  r.Int("ttl_hours", &out->ttl_hours);
  return r.status();
}

base::Status FromJSON(const base::Json& j, ProvisionResponse* out) {
  Reader r(j);
  r.Bool("success", &out->success);
  r.Text("bucket_name", &out->bucket_name);
  r.Text("app_id", &out->app_id);
  r.Text("region", &out->region);
  r.Time("created_at", &out->created_at);
  r.OptRecord("credentials", &out->credentials);
  r.Text("message", &out->message);
  return r.status();
}

base::Status FromJSON(const base::Json& j, DeprovisionResponse* out) {
  Reader r(j);
  r.Bool("success", &out->success);
  r.Text("bucket_name", &out->bucket_name);
  r.Text("app_id", &out->app_id);
  r.Time("deleted_at", &out->deleted_at);
  r.Text("message", &out->message);
  return r.status();
}

// Credentials are a plain member here, so a reply without them still decodes and leaves an empty
// record; only its fields can tell. In ProvisionResponse the empty optional shows it.
base::Status FromJSON(const base::Json& j, GenerateCredentialsResponse* out) {
  Reader r(j);
  r.Bool("success", &out->success);
  r.Record("credentials", &out->credentials);
  r.Text("message", &out->message);
  return r.status();
}

base::Status FromJSON(const base::Json& j, UsageReport* out) {
  Reader r(j);
  r.Text("app_id", &out->app_id);
  r.Text("bucket_name", &out->bucket_name);
  r.Int("storage_used_bytes", &out->storage_used_bytes);
  r.Int("object_count", &out->object_count);
  r.Int("quota_limit_bytes", &out->quota_limit_bytes);
  r.Double("quota_used_percent", &out->quota_used_percent);
  r.Time("last_modified", &out->last_modified);
  r.Time("report_time", &out->report_time);
  return r.status();
}

base::Status FromJSON(const base::Json& j, HealthStatus* out) {
  Reader r(j);
  r.Text("status", &out->status);
  r.Text("version", &out->version);
  r.Text("node_id", &out->node_id);
  r.Text("region", &out->region);
  r.Time("timestamp", &out->timestamp);
  r.Text("uptime", &out->uptime);
  // These three accept a value of whatever type, since it is passed on and not interpreted. JSON
  // null counts as absent, so ToJSON does not write it again.
  r.Any("storage", &out->storage);
  r.Any("network", &out->network);
  r.Any("resources", &out->resources);
  r.List("services", &out->services);
  return r.status();
}

}  // namespace vt::objectstorage
