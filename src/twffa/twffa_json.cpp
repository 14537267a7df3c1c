// Result JSON (listing, got item, a backend's own text) and decoding a
// listing text back into validated entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/tw_json.h"
#include "twffa/twffa_internal.h"

namespace twffa_internal {

namespace {

void put_str(tw_json::Writer &w, const char *s) {
  const char *t = s ? s : "";
  w.String(t, (rapidjson::SizeType)strlen(t));
}

void item_to_json(tw_json::Writer &w, const twffa_item &it) {
  w.StartObject();
  w.Key("name");
  put_str(w, it.name);
  w.Key("path");
  put_str(w, it.path);
  w.Key("folder");
  w.Bool(it.is_folder != 0);
  w.Key("size");
  w.Int64((it.fields & F_SIZE) ? it.size : -1);
  w.Key("mtime_ms");
  w.Int64((it.fields & F_MTIME) ? it.mtime_ms : -1);
  if ((it.fields & F_TITLE) && it.title) {
    w.Key("title");
    put_str(w, it.title);
  }
  if (it.fields & F_YEAR) {
    w.Key("year");
    w.Int(it.year);
  }
  if ((it.fields & F_ID) && it.backend_id) {
    w.Key("id");
    put_str(w, it.backend_id);
  }
  if ((it.fields & F_LOCATOR) && it.locator) {
    w.Key("locator");
    put_str(w, it.locator);
  }
  w.EndObject();
}

// Reads one member of a decoded element; false means the wrong shape.
// Strings holding a NUL cannot be represented in an item without silently
// changing the text, so they count as the wrong shape too.
bool read_string(const tw_json::Value *v, const char **out, bool *given) {
  *given = false;
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  if (strlen(v->GetString()) != v->GetStringLength()) return false;
  *out = v->GetString();
  *given = true;
  return true;
}

// "size" and "mtime_ms": 0 .. 2^63-1, or -1 / null for unset.
bool read_size(const tw_json::Value *v, int64_t *out, bool *given) {
  *given = false;
  if (!v || v->IsNull()) return true;
  if (v->IsInt64()) {
    int64_t x = v->GetInt64();
    if (x == -1) return true;
    if (x < 0) return false;
    *out = x;
    *given = true;
    return true;
  }
  return false;  // reals and integers above 2^63-1
}

bool read_year(const tw_json::Value *v, int *out, bool *given) {
  *given = false;
  if (!v || v->IsNull()) return true;
  if (!v->IsInt64()) return false;
  int64_t x = v->GetInt64();
  if (x < -INT32_MAX || x > INT32_MAX) return false;
  *out = (int)x;
  *given = true;
  return true;
}

// Reads member `name` of `e` with `read` into `out` and sets `flag` in the
// item's fields when the member gives a value; false means the wrong shape.
template <class T>
bool read_flagged(const tw_json::Value &e, const char *name, bool (*read)(const tw_json::Value *, T *, bool *),
                  T *out, uint32_t flag, twffa_item *it) {
  bool given = false;
  if (!read(tw_json::member(e, name), out, &given)) return false;
  if (given) it->fields |= flag;
  return true;
}

bool element_to_item(const tw_json::Value &e, twffa_item *it) {
  if (!e.IsObject()) return false;
  bool g = false;
  if (!read_string(tw_json::member(e, "name"), &it->name, &g)) return false;
  if (!read_string(tw_json::member(e, "path"), &it->path, &g)) return false;
  if (const tw_json::Value *f = tw_json::member(e, "folder")) {
    if (!f->IsBool()) return false;
    it->is_folder = f->GetBool() ? 1 : 0;
  }
  // The optional members, each marking its field as given when present.
  return read_flagged(e, "size", read_size, &it->size, F_SIZE, it) &&
         read_flagged(e, "mtime_ms", read_size, &it->mtime_ms, F_MTIME, it) &&
         read_flagged(e, "year", read_year, &it->year, F_YEAR, it) &&
         read_flagged(e, "title", read_string, &it->title, F_TITLE, it) &&
         read_flagged(e, "id", read_string, &it->backend_id, F_ID, it) &&
         read_flagged(e, "locator", read_string, &it->locator, F_LOCATOR, it);
}

const char *open_backend_id(twffa_state &S) { return S.open >= 0 ? S.reg[S.open].id : ""; }

}  // namespace

}  // namespace twffa_internal

using namespace twffa_internal;

extern "C" {

void twffa__set_result_owned(char *json) {
  twffa_state &S = default_state();
  if (S.res_owned != json) free(S.res_owned);
  S.res_owned = json;
  S.res_kind = RES_OWNED;
}

const char *twffa_result_json(void) {
  twffa_state &S = default_state();
  if (S.res_kind == RES_OWNED && S.res_owned) return S.res_owned;
  free(S.res_built);
  S.res_built = nullptr;
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  if (S.res_kind == RES_GOT) {
    w.Key("backend");
    put_str(w, open_backend_id(S));
    w.Key("item");
    if (S.have_got) item_to_json(w, S.got);
    else w.Null();
  } else {
    w.Key("backend");
    put_str(w, S.listing_backend);
    w.Key("path");
    put_str(w, S.list_path);
    w.Key("count");
    w.Uint64(S.count);
    w.Key("more");
    w.Bool(S.more != 0);
    w.Key("rejected");
    w.Int(S.rejected);
    w.Key("items");
    w.StartArray();
    for (size_t i = 0; i < S.count; ++i) item_to_json(w, S.items[i]);
    w.EndArray();
  }
  w.EndObject();
  if (!w.IsComplete()) return "{}";
  S.res_built = twffa__strdup(sb.GetString());
  return S.res_built ? S.res_built : "{}";
}

int twffa_decode(const char *json) {
  twffa_state &S = default_state();
  listing_clear(S);
  S.res_kind = RES_LISTING;
  if (!json) return fail(S, TWFFA_INVALID_ARG, "decode: NULL");
  tw_json::Document d;
  // Not validated as UTF-8 here: every string is checked per entry by the
  // item validation, so one bad name rejects that entry, not the text.
  if (!tw_json::parse(json, d, false)) return fail(S, TWFFA_INVALID_ARG, "decode: not JSON");
  const tw_json::Value *arr = nullptr;
  const char *folder = nullptr;
  if (d.IsArray()) {
    arr = &d;
  } else if (d.IsObject() && d.MemberCount() > 0) {
    arr = tw_json::member(d, "items");
    if (arr && !arr->IsArray()) arr = nullptr;
    const tw_json::Value *p = tw_json::member(d, "path");
    if (p && p->IsString() && strlen(p->GetString()) == p->GetStringLength()) folder = p->GetString();
  }
  if (!arr) return fail(S, TWFFA_INVALID_ARG, "decode: expected an items array");
  S.list_path = twffa__strdup(folder ? folder : "");
  if (!S.list_path) return fail(S, TWFFA_OOM, "out of memory");
  snprintf(S.listing_backend, sizeof S.listing_backend, "%s", "decoded");
  unsigned long idx = 0;
  for (const auto &e : arr->GetArray()) {
    twffa_item it;
    item_init(&it);
    if (!element_to_item(e, &it)) {
      S.rejected++;
      fail(S, 0, "rejected entry %lu: bad JSON shape", idx);
    } else if (listing_take(S, &it, folder) != 0) {
      return fail(S, TWFFA_OOM, "out of memory");
    }
    ++idx;
  }
  return 0;
}

}  // extern "C"
