// Settings documents: the members the library reads, what each must be, and
// the one check that refuses a member of the wrong type, a string with a NUL
// byte in it or longer than its cap, naming the member. A member that is left
// out takes its default; one that is present is used as written or refused,
// never replaced by a default or cut.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "sftp/client/sftpc_internal.h"

namespace {

// The client's own members. The host adapters add theirs (the root folder,
// the identifier) through the same check.
constexpr sf_member_rule k_client_members[] = {
    {"HostName", sf_member_kind::text, TW_HOST_MAX},
    {"ServerPort", sf_member_kind::port, 0},
    {"UserName", sf_member_kind::text, TW_USER_MAX},
    {"Password", sf_member_kind::text, TW_SECRET_MAX},
    {"PrivateKey", sf_member_kind::text, TW_KEY_TEXT_MAX},
    {"PrivateKeyPassphrase", sf_member_kind::text, TW_SECRET_MAX},
    {"HostFingerprint", sf_member_kind::text, TW_PIN_MAX},
    {"TimeoutMs", sf_member_kind::integer, 0},
    {"ResumeMs", sf_member_kind::integer, 0},
};

}  // namespace

bool sf_is_client_member(const char *name) {
  for (const sf_member_rule &r : k_client_members)
    if (std::strcmp(r.name, name) == 0) return true;
  return false;
}

const char *sf_client_member_like(const char *name) {
  for (const sf_member_rule &r : k_client_members)
    if (strcasecmp(r.name, name) == 0) return r.name;
  return nullptr;
}

namespace {

bool all_digits(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks one present member against its rule; false with the message in `msg`.
bool member_ok(const sf_member_rule &r, const tw_json::Value &v, char *msg, size_t cap) {
  switch (r.kind) {
    case sf_member_kind::text: {
      if (!v.IsString()) {
        std::snprintf(msg, cap, "settings: %s must be a string", r.name);
        return false;
      }
      size_t n = v.GetStringLength();
      if (std::memchr(v.GetString(), '\0', n)) {
        std::snprintf(msg, cap, "settings: %s contains a NUL byte", r.name);
        return false;
      }
      if (n > r.max) {
        if (r.too_long)
          std::snprintf(msg, cap, "%s", r.too_long);
        else
          std::snprintf(msg, cap, "settings: %s longer than %zu bytes", r.name, r.max);
        return false;
      }
      return true;
    }
    case sf_member_kind::port:
      // An integer, or the digits of one in a string ("" counts as absent).
      if (tw_json::is_integer(v)) return true;
      if (v.IsString() && all_digits(v.GetString(), v.GetStringLength())) return true;
      std::snprintf(msg, cap, "settings: %s must be an integer or a string of digits", r.name);
      return false;
    case sf_member_kind::integer:
      if (tw_json::is_integer(v)) return true;
      std::snprintf(msg, cap, "settings: %s must be an integer", r.name);
      return false;
  }
  return false;
}

const sf_member_rule *rule_named(const sf_member_rule *rules, size_t n, const char *name) {
  for (size_t i = 0; i < n; ++i)
    if (std::strcmp(rules[i].name, name) == 0) return &rules[i];
  return nullptr;
}

// Checks the members named in `rules`, each by the rule of `over` of the same
// name when there is one, skipping the names in `skip`.
bool check_rules(const tw_json::Value &doc, const sf_member_rule *rules, size_t n, const sf_member_rule *over,
                 size_t nover, const sf_member_rule *skip, size_t nskip, char *msg, size_t cap) {
  for (size_t i = 0; i < n; ++i) {
    if (rule_named(skip, nskip, rules[i].name)) continue;
    const sf_member_rule *r = rule_named(over, nover, rules[i].name);
    if (!r) r = &rules[i];
    const tw_json::Value *v = tw_json::member(doc, r->name);
    if (v && !member_ok(*r, *v, msg, cap)) return false;
  }
  return true;
}

}  // namespace

bool settings_members_ok(const tw_json::Value &doc, const sf_member_rule *extra, size_t nextra, char *msg,
                         size_t cap) {
  if (cap) msg[0] = '\0';
  const size_t nclient = std::size(k_client_members);
  return check_rules(doc, k_client_members, nclient, extra, nextra, nullptr, 0, msg, cap) &&
         check_rules(doc, extra, nextra, nullptr, 0, k_client_members, nclient, msg, cap);
}

int settings_port(const tw_json::Value &doc, int dflt) {
  const tw_json::Value *v = tw_json::member(doc, "ServerPort");
  if (!v) return dflt;
  if (v->IsInt64()) {
    long long p = v->GetInt64();
    return (p < 0 || p > 65535) ? -1 : static_cast<int>(p);
  }
  if (v->IsUint64()) return -1;  // above the int64 range: never a port
  if (!v->IsString()) return -1;
  const char *s = v->GetString();
  size_t n = v->GetStringLength();
  if (n == 0) return dflt;
  if (!all_digits(s, n)) return -1;
  long long p = 0;
  for (size_t i = 0; i < n; ++i) {
    p = p * 10 + (s[i] - '0');
    if (p > 65535) return -1;
  }
  return static_cast<int>(p);
}

int settings_timeout(const tw_json::Value &doc) {
  const tw_json::Value *v = tw_json::member(doc, "TimeoutMs");
  if (!v) return SF_DEFAULT_TIMEOUT_MS;
  if (v->IsInt64()) {
    long long t = v->GetInt64();
    if (t <= 0) return SF_DEFAULT_TIMEOUT_MS;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
  }
  if (v->IsUint64()) return INT_MAX;
  return SF_DEFAULT_TIMEOUT_MS;
}

int settings_resume(const tw_json::Value &doc) {
  const tw_json::Value *v = tw_json::member(doc, "ResumeMs");
  if (!v) return SF_DEFAULT_RESUME_MS;
  if (v->IsInt64()) {
    long long t = v->GetInt64();
    if (t <= 0) return 0;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
  }
  if (v->IsUint64()) return INT_MAX;
  return SF_DEFAULT_RESUME_MS;
}

void settings_text(const tw_json::Value &doc, const char *name, char *out, size_t max) {
  const tw_json::Value *v = tw_json::member(doc, name);
  tw_copy_text(out, max + 1, v && v->IsString() ? v->GetString() : nullptr);
}

sf_login_ptr sf_login_new() { return sf_login_ptr(new (std::nothrow) wiped<sf_login>()); }

int sf_login_read(const char *json, const sf_member_rule *extra, size_t nextra, sf_login *out, char *msg,
                  size_t cap) {
  settings_doc sd(json);
  if (!sd.parsed) {
    std::snprintf(msg, cap, "%s", "settings: not JSON");
    return -1;
  }
  return sf_login_from(sd.doc, extra, nextra, out, msg, cap);
}

int sf_login_from(const tw_json::Value &doc, const sf_member_rule *extra, size_t nextra, sf_login *out, char *msg,
                  size_t cap) {
  if (!doc.IsObject()) {
    std::snprintf(msg, cap, "%s", "settings: not an object");
    return -1;
  }
  if (!settings_members_ok(doc, extra, nextra, msg, cap)) return -1;
  sf_settings &c = out->conn;
  settings_text(doc, "HostName", c.host, TW_HOST_MAX);
  c.port = settings_port(doc, 0);
  settings_text(doc, "UserName", c.user, TW_USER_MAX);
  settings_text(doc, "Password", c.pass, TW_SECRET_MAX);
  settings_text(doc, "PrivateKey", c.keypem, TW_KEY_TEXT_MAX);
  settings_text(doc, "PrivateKeyPassphrase", c.keypass, TW_SECRET_MAX);
  settings_text(doc, "HostFingerprint", c.pin, TW_PIN_MAX);
  c.timeout_ms = settings_timeout(doc);
  c.resume_ms = settings_resume(doc);
  const tw_json::Value *root = tw_json::member(doc, "Path");
  const char *r = root && root->IsString() ? root->GetString() : nullptr;
  out->root_cut = r && std::strlen(r) > SF_ROOT_MAX;
  tw_copy_text(out->root, SF_ROOT_MAX + 1, r);
  const tw_json::Value *id = tw_json::member(doc, "ID");
  out->has_id = id && id->IsString() && id->GetStringLength() >= 1;
  const tw_json::Value *keep = tw_json::member(doc, "IdleKeepMs");
  out->idle_keep_ms =
      keep && tw_json::is_integer(*keep) ? static_cast<int>(tw_json::low32(*keep)) : SF_DEFAULT_IDLE_KEEP_MS;
  return 0;
}
