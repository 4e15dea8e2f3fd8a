/*
 * Turns a rendered profile from property-list XML into a tree of typed values and holds that tree
 * against tables of known keys. The reading stage stops at the first malformed element; only a
 * tree that was read whole reaches the table checks, which carry on after a mistake. Mail payloads
 * then get further checks of host, port and TLS. Last, the identifiers of the profile and its
 * payloads are compared with each other and returned, so that checkDirectory can compare them with
 * those of a second address.
 */
#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "platform/dns/host_name.hpp"
#include "templatecheck/rules.hpp"
#include "templatecheck/xml_tree.hpp"

namespace tolvane::templatecheck {
namespace {

enum class Kind { dict, array, string, integer, real, boolean, date, data };

// The switch has no default, so a compiler that checks switches can point at a Kind added without
// a name.
constexpr std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::dict:
      return "dictionary";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::integer:
      return "integer";
    case Kind::real:
      return "real";
    case Kind::boolean:
      return "boolean";
    case Kind::date:
      return "date";
    case Kind::data:
      return "data";
  }
  return "";
}

// One property-list value; a dictionary keeps its keys in Keys beside their values in Items.
struct Value {
  Kind Type = Kind::string;
  std::string Text;  // string, integer, real, date, data; "true"/"false" for boolean
  int Line = 0;
  // Keys[i] names Items[i], so both must grow together. An array fills Items alone, which is why
  // get() finds nothing in it.
  std::vector<std::string> Keys;
  std::vector<Value> Items;

  // With a duplicated key the first entry wins. The pointer leads into Items and is valid only
  // while that vector is unchanged.
  const Value* get(std::string_view key) const {
    for (std::size_t i = 0; i < Keys.size(); ++i) {
      if (Keys[i] == key) return &Items[i];
    }
    return nullptr;
  }
};

// The value an element spells, or nothing after reporting why it is none.
std::optional<Value> readValue(const xmlNode* node, const Report& report) {
  Value out;
  out.Line = lineOf(node);
  std::string_view name = nameOf(node);
  // Reports on this element's own line and returns nullopt, so a branch can report and leave in
  // one statement. The dictionary branch reports for itself because its errors belong to a child's
  // line.
  auto invalid = [&](std::string what) {
    report(FindingLevel::error, lineOf(node), "not a valid property list: " + what,
           std::string(kProfileRefused));
    return std::nullopt;
  };
  if (name == "dict") {
    out.Type = Kind::dict;
    std::vector<xmlNode*> children = elements(node);
    // Children are taken in pairs, key at i and value at i + 1. With key, string, key the first
    // pass reads a pair and the second, at i = 2, finds a key without a value.
    for (std::size_t i = 0; i < children.size(); i += 2) {
      if (nameOf(children[i]) != "key") {
        report(FindingLevel::error, lineOf(children[i]),
               "not a valid property list: <" + std::string(nameOf(children[i])) +
                   "> where a <key> belongs",
               std::string(kProfileRefused));
        return std::nullopt;
      }
      if (i + 1 >= children.size()) {
        report(FindingLevel::error, lineOf(children[i]),
               "not a valid property list: key " + quoted(textOf(children[i])) + " has no value",
               std::string(kProfileRefused));
        return std::nullopt;
      }
      std::optional<Value> item = readValue(children[i + 1], report);
      // The nested call has already reported, so the failure is passed up silently and a broken
      // tree yields one finding, not one per level.
      if (!item) return std::nullopt;
      // Stored only after the value was read, which keeps Keys and Items in step.
      out.Keys.push_back(textOf(children[i]));
      out.Items.push_back(std::move(*item));
    }
  } else if (name == "array") {
    out.Type = Kind::array;
    for (const xmlNode* child : elements(node)) {
      std::optional<Value> item = readValue(child, report);
      if (!item) return std::nullopt;
      out.Items.push_back(std::move(*item));
    }
  } else if (name == "string") {
    // Type is already string by default. The text is not trimmed, unlike that of the other scalar
    // types, so surrounding blanks count in later comparisons.
    out.Text = textOf(node);
  } else if (name == "integer") {
    out.Type = Kind::integer;
    out.Text = trimmed(textOf(node));
    // One sign is dropped before the digit test, so "-5" passes and a lone "+" leaves nothing and
    // fails. The text is never converted to a number here, so a long run of digits cannot
    // overflow; ranges are left to later checks.
    std::string_view digits = out.Text;
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid("<integer> " + quoted(out.Text) + " is not a number");
    }
  } else if (name == "true" || name == "false") {
    out.Type = Kind::boolean;
    out.Text = name;
    // Blanks between the tags are tolerated, but other text or a child element is not.
    if (!elements(node).empty() || !trimmed(textOf(node)).empty()) {
      return invalid("<" + out.Text + "/> must be empty");
    }
  } else if (name == "real" || name == "date" || name == "data") {
    // These three keep their trimmed text without a check of its form.
    out.Type = name == "real" ? Kind::real : name == "date" ? Kind::date : Kind::data;
    out.Text = trimmed(textOf(node));
  } else {
    return invalid("<" + std::string(name) + "> is not a property-list element");
  }
  return out;
}

// One key a profile dictionary may hold: its type, whether a device requires it, and the values it
// accepts ("|" between them; empty for any).
struct KeyFact {
  std::string_view Key;
  Kind Type;
  // For a string, required also means not empty; see the last branch of checkFacts.
  bool Required;
  std::string_view Allowed;
};

// Keys that a table does not list are passed over without a finding, because checkFacts walks the
// table and not the dictionary.
constexpr KeyFact kTopLevel[] = {
    {"PayloadIdentifier", Kind::string, true, ""},
    {"PayloadUUID", Kind::string, true, ""},
    {"PayloadType", Kind::string, true, "Configuration"},
    {"PayloadVersion", Kind::integer, true, "1"},
    {"PayloadContent", Kind::array, true, ""},
    {"PayloadDescription", Kind::string, false, ""},
    // Not required by the device, but it is the profile's name in the install sheet.
    {"PayloadDisplayName", Kind::string, true, ""},
    {"PayloadOrganization", Kind::string, false, ""},
    {"PayloadRemovalDisallowed", Kind::boolean, false, ""},
    {"TargetDeviceType", Kind::integer, false, "0|1|2|3|4|5|6"},
};

// Applied to each dictionary in PayloadContent, whatever its kind. PayloadType is left open here
// because checkProfile uses its value to pick out the mail payloads.
constexpr KeyFact kEveryPayload[] = {
    {"PayloadType", Kind::string, true, ""},
    {"PayloadVersion", Kind::integer, true, "1"},
    {"PayloadIdentifier", Kind::string, true, ""},
    {"PayloadUUID", Kind::string, true, ""},
    {"PayloadDisplayName", Kind::string, false, ""},
    {"PayloadDescription", Kind::string, false, ""},
    {"PayloadOrganization", Kind::string, false, ""},
};

constexpr std::string_view kAuth =
    "EmailAuthNone|EmailAuthPassword|EmailAuthCRAMMD5|EmailAuthNTLM|EmailAuthHTTPMD5";

// The mail payload; host names, ports, SSL and user names are required here although a device
// would prompt or guess without them: a profile that leaves them out sets up no working account.
constexpr KeyFact kMailPayload[] = {
    {"EmailAccountType", Kind::string, true, "EmailTypeIMAP|EmailTypePOP"},
    {"IncomingMailServerAuthentication", Kind::string, true, kAuth},
    {"IncomingMailServerHostName", Kind::string, true, ""},
    {"OutgoingMailServerAuthentication", Kind::string, true, kAuth},
    {"OutgoingMailServerHostName", Kind::string, true, ""},
    {"EmailAccountDescription", Kind::string, false, ""},
    {"EmailAccountName", Kind::string, false, ""},
    {"EmailAddress", Kind::string, false, ""},
    {"IncomingMailServerPortNumber", Kind::integer, true, ""},
    {"IncomingMailServerUseSSL", Kind::boolean, true, ""},
    {"IncomingMailServerUsername", Kind::string, true, ""},
    {"IncomingMailServerIMAPPathPrefix", Kind::string, false, ""},
    {"IncomingPassword", Kind::string, false, ""},
    {"OutgoingMailServerPortNumber", Kind::integer, true, ""},
    {"OutgoingMailServerUseSSL", Kind::boolean, true, ""},
    {"OutgoingMailServerUsername", Kind::string, true, ""},
    {"OutgoingPassword", Kind::string, false, ""},
    {"OutgoingPasswordSameAsIncomingPassword", Kind::boolean, false, ""},
    {"PreventMove", Kind::boolean, false, ""},
    {"PreventAppSheet", Kind::boolean, false, ""},
    {"SMIMEEnabled", Kind::boolean, false, ""},
    {"SMIMESigningEnabled", Kind::boolean, false, ""},
    {"SMIMEEncryptionEnabled", Kind::boolean, false, ""},
    {"disableMailRecentsSyncing", Kind::boolean, false, ""},
    {"allowMailDrop", Kind::boolean, false, ""},
    {"VPNUUID", Kind::string, false, ""},
};

// Compares whole alternatives, as text. For "0|1|2" and "1", the first pass compares "0", drops
// "0|", and the second matches "1"; "01" would match none. An empty list matches nothing, so
// callers must treat "any value" themselves.
bool allows(std::string_view allowed, std::string_view value) {
  while (!allowed.empty()) {
    std::size_t bar = allowed.find('|');
    if (allowed.substr(0, bar) == value) return true;
    if (bar == std::string_view::npos) break;
    allowed.remove_prefix(bar + 1);
  }
  return false;
}

// Gives at most one finding per key, by the first branch that applies. The type is tested before
// the allowed values because Text means nothing for a dictionary or an array. A missing key has no
// line of its own, so the dictionary's line stands in.
void checkFacts(const Value& dict, std::span<const KeyFact> facts, const std::string& where,
                const Report& report) {
  for (const KeyFact& fact : facts) {
    const Value* value = dict.get(fact.Key);
    std::string key(fact.Key);
    if (value == nullptr) {
      if (fact.Required) {
        report(FindingLevel::error, dict.Line, where + " lacks " + key,
               std::string(kProfileRefused));
      }
    } else if (value->Type != fact.Type) {
      report(FindingLevel::error, value->Line,
             where + " " + key + " is " + std::string(kindName(value->Type)) + ", not " +
                 std::string(kindName(fact.Type)),
             std::string(kProfileRefused));
    } else if (!fact.Allowed.empty() && !allows(fact.Allowed, value->Text)) {
      report(FindingLevel::error, value->Line,
             where + " " + key + " " + quoted(value->Text) + " is not one of " +
                 std::string(fact.Allowed),
             std::string(kProfileRefused));
    } else if (fact.Required && fact.Type == Kind::string && value->Text.empty()) {
      report(FindingLevel::error, value->Line, where + " " + key + " is empty",
             std::string(kProfileRefused));
    }
  }
}

// Accepts the 8-4-4-4-12 form in either letter case, without braces: dashes at offsets 8, 13, 18
// and 23, hexadecimal digits elsewhere.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// Returns null both for a missing key and for one of another type. checkFacts has reported such
// cases by then, so the follow-up checks can skip them without a second finding.
const Value* typed(const Value& dict, std::string_view key, Kind type) {
  const Value* value = dict.get(key);
  return value != nullptr && value->Type == type ? value : nullptr;
}

void checkMailPayload(const Value& mail, const std::string& where, const Report& report) {
  checkFacts(mail, kMailPayload, where, report);
  for (std::string_view side : {"Incoming", "Outgoing"}) {
    // Builds the key names, such as "IncomingMailServer" + "PortNumber"; they must stay spelled as
    // in kMailPayload.
    std::string prefix = std::string(side) + "MailServer";
    // An empty host name is skipped, as checkFacts has already reported it.
    if (const Value* host = typed(mail, prefix + "HostName", Kind::string);
        host != nullptr && !host->Text.empty() && !dns::isValidHostName(host->Text)) {
      report(FindingLevel::error, host->Line,
             where + " " + prefix + "HostName " + quoted(host->Text) + " is not a host name",
             "the account cannot reach its server");
    }
    // readValue has limited this text to digits and a sign, but not its length, hence capped.
    if (const Value* port = typed(mail, prefix + "PortNumber", Kind::integer);
        port != nullptr && !isPort(port->Text)) {
      report(FindingLevel::error, port->Line,
             where + " " + prefix + "PortNumber " + capped(port->Text) + " is not in 1..65535",
             std::string(kProfileRefused));
    }
    // A warning rather than an error, so on its own it leaves the exit status at 0.
    if (const Value* ssl = typed(mail, prefix + "UseSSL", Kind::boolean);
        ssl != nullptr && ssl->Text == "false") {
      report(FindingLevel::warning, ssl->Line, where + " " + prefix + "UseSSL is false: no TLS",
             "the device sends the password and the mail unencrypted");
    }
  }
}

}  // namespace

// Returns what identifies the profile and its payloads, or nothing if the document could not be
// read as a profile. checkDirectory calls this a second time with a report that drops its
// findings, so the result must not depend on what report does.
std::vector<IdentityValue> checkProfile(const std::string& document, const Report& report) {
  std::vector<IdentityValue> identity;
  DocPtr doc = parseXml(document, report, kProfileRefused);
  if (doc == nullptr) return identity;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || nameOf(root) != "plist") {
    report(FindingLevel::error, root != nullptr ? lineOf(root) : 0,
           "not a property list: the root element is not <plist>", std::string(kProfileRefused));
    return identity;
  }
  std::vector<xmlNode*> top = elements(root);
  if (top.size() != 1 || nameOf(top.front()) != "dict") {
    report(FindingLevel::error, lineOf(root), "not a profile: <plist> must hold one <dict>",
           std::string(kProfileRefused));
    return identity;
  }
  std::optional<Value> profile = readValue(top.front(), report);
  if (!profile) return identity;

  checkFacts(*profile, kTopLevel, "profile", report);
  // The profile itself comes first, so its identifiers are compared with those of its payloads.
  // These pointers lead into *profile, which must not change from here on.
  std::vector<const Value*> payloads{&*profile};
  bool haveMail = false;
  if (const Value* content = typed(*profile, "PayloadContent", Kind::array)) {
    for (std::size_t i = 0; i < content->Items.size(); ++i) {
      const Value& payload = content->Items[i];
      // Payloads are counted from 1 in messages: Items[0] is "payload 1".
      std::string where = "payload " + std::to_string(i + 1);
      if (payload.Type != Kind::dict) {
        report(FindingLevel::error, payload.Line, where + " is not a dictionary",
               std::string(kProfileRefused));
        continue;
      }
      payloads.push_back(&payload);
      checkFacts(payload, kEveryPayload, where, report);
      const Value* type = typed(payload, "PayloadType", Kind::string);
      if (type != nullptr && type->Text == "com.apple.mail.managed") {
        haveMail = true;
        checkMailPayload(payload, where, report);
      }
    }
    // Asked only when PayloadContent is an array; otherwise checkFacts has already reported the
    // key, and a missing mail payload would merely repeat it.
    if (!haveMail) {
      report(FindingLevel::error, content->Line,
             "no com.apple.mail.managed payload in PayloadContent",
             "the profile installs no mail account");
    }
  }

  for (const Value* payload : payloads) {
    for (std::string_view key : {"PayloadIdentifier", "PayloadUUID"}) {
      const Value* value = typed(*payload, key, Kind::string);
      if (value == nullptr) continue;
      if (key == "PayloadUUID" && !isUuid(value->Text)) {
        report(FindingLevel::error, value->Line,
               "PayloadUUID " + quoted(value->Text) + " is not a UUID",
               std::string(kProfileRefused));
      }
      for (const IdentityValue& seen : identity) {
        if (seen.Key == key && seen.Value == value->Text) {
          report(FindingLevel::error, value->Line,
                 std::string(key) + " " + quoted(value->Text) + " also stands on line " +
                     std::to_string(seen.Line),
                 "iOS refuses the profile or installs one payload over the other");
        }
      }
      // Added after the loop, so a value is not compared with itself. A malformed UUID is recorded
      // too and still takes part in the comparisons.
      identity.push_back({std::string(key), value->Text, value->Line});
    }
  }
  return identity;
}

}  // namespace tolvane::templatecheck
