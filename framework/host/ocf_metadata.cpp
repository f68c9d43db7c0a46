// The OCF meta-data of ocf:kivo:WebSphereMQ, made from the type file: every attribute the cluster
// sets, the adapter's own parameters, and the actions with their advised timeouts.
#include "ocf_metadata.h"

#include "config.h"
#include "ocf_budget.h"
#include "ocf_parameters.h"

namespace kivoagent::ocf {

namespace {

// Makes text fit for both element content and double-quoted attribute values, which is why the
// apostrophe can stay as it is. It reads the source once and appends to a separate string, so an
// ampersand it has written is not escaped again: a&b becomes a&amp;b.
std::string XmlEscape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The OCF 1.1 resource-agent format as a DTD, carried in the meta-data itself: validating tools
// (ocf-tester runs xmllint --valid) check it against this instead of the OCF 1.0 DTD, which knows
// neither reloadable parameters, unique groups, value lists nor reload-agent.
const char kResourceAgentDtd[] =
    "<!DOCTYPE resource-agent [\n"
    "<!ELEMENT resource-agent (version,longdesc,shortdesc,parameters,actions)>\n"
    "<!ATTLIST resource-agent name CDATA #REQUIRED version CDATA #IMPLIED>\n"
    "<!ELEMENT version (#PCDATA)>\n"
    "<!ELEMENT longdesc (#PCDATA)>\n"
    "<!ATTLIST longdesc lang NMTOKEN #IMPLIED>\n"
    "<!ELEMENT shortdesc (#PCDATA)>\n"
    "<!ATTLIST shortdesc lang NMTOKEN #IMPLIED>\n"
    "<!ELEMENT parameters (parameter*)>\n"
    "<!ELEMENT parameter (longdesc,shortdesc,content)>\n"
    "<!ATTLIST parameter name CDATA #REQUIRED required (0|1) #IMPLIED unique (0|1) #IMPLIED\n"
    "  unique-group CDATA #IMPLIED reloadable (0|1) #IMPLIED>\n"
    "<!ELEMENT content (option*)>\n"
    "<!ATTLIST content type (string|integer|boolean|select) #REQUIRED default CDATA #IMPLIED>\n"
    "<!ELEMENT option EMPTY>\n"
    "<!ATTLIST option value CDATA #REQUIRED>\n"
    "<!ELEMENT actions (action+)>\n"
    "<!ELEMENT action EMPTY>\n"
    "<!ATTLIST action\n"
    "  name (start|stop|monitor|promote|demote|notify|reload|reload-agent|migrate_to|migrate_from|\n"
    "        meta-data|validate-all) #REQUIRED\n"
    "  timeout CDATA #REQUIRED interval CDATA #IMPLIED depth CDATA #IMPLIED start-delay CDATA #IMPLIED\n"
    "  role CDATA #IMPLIED>\n"
    "]>\n";

// The adapter's own parameters: each action reads them afresh too. Another password file or
// another agent library changes nothing of the running queue manager, so both are reloadable.
struct AdapterParameter {
  // Written without the OCF_RESKEY_ prefix, which FindAgent and ReadParameters put in front when
  // they look the parameter up.
  const char* name;
  const char* shortText;
  const char* longText;
};
const AdapterParameter kAdapterParameters[] = {
    {kPasswordFileParameter, "File holding the encoded password of the MQ account",
     "A file holding the encoded password (as for MQPassword) on its first line, used when MQPassword is "
     "empty. It is refused unless it is a regular file owned by root and not readable by group or others."},
    {kAgentParameter, "Path of the agent library",
     "The agent library that does the work, with its type file beside it; empty: the one installed with "
     "kivoagent. An absolute path; the library must be owned by root and writable by root only."},
};

}  // namespace

// Builds the document front to back in one string. The order of the appends is the order the DTD
// above demands (version, longdesc, shortdesc, parameters, actions), so moving a block makes the
// result invalid for tools that check against it.
std::string MetaData(const TypeDefinition& type) {
  // A type file without an entry for the action yields kFallbackSeconds, so "60s"; an entry that
  // is there is used as it stands, even a zero.
  auto advised = [&](const char* action) {
    const auto found = type.advisedTimeouts.find(action);
    return std::to_string(found != type.advisedTimeouts.end() ? found->second : kFallbackSeconds) + "s";
  };
  // An XML declaration is only allowed at the very start, and the DOCTYPE has to come before the
  // root element.
  std::string xml = "<?xml version=\"1.0\"?>\n";
  xml += kResourceAgentDtd;
  xml += "<resource-agent name=\"" + XmlEscape(type.name) + "\" version=\"" + XmlEscape(type.version) + "\">\n";
  // This is the version of the OCF standard the document follows; the agent's own version is the
  // attribute on the root element.
  xml += "<version>1.1</version>\n";
  xml += "<longdesc lang=\"en\">\n" + XmlEscape(type.longText) + "\n</longdesc>\n";
  xml += "<shortdesc lang=\"en\">" + XmlEscape(type.shortText) + "</shortdesc>\n";
  xml += "<parameters>\n";
  // Appends one parameter element to xml, which it captures by reference, so the calls below must
  // come between the opening and closing parameters tags. Both the type's attributes and the
  // adapter's parameters go through it and get the same escaping and layout.
  auto parameter = [&](const TypeAttribute& attribute) {
    // The required flag is written either way, while unique, unique-group and reloadable appear
    // only when set; the DTD has them as optional.
    xml += "<parameter name=\"" + XmlEscape(attribute.name) + "\" required=\"" + (attribute.required ? "1" : "0") +
           "\"";
    if (attribute.unique) {
      xml += " unique=\"1\"";
    }
    if (!attribute.uniqueGroup.empty()) {
      xml += " unique-group=\"" + XmlEscape(attribute.uniqueGroup) + "\"";
    }
    if (attribute.reloadable) {
      xml += " reloadable=\"1\"";
    }
    xml += ">\n";
    xml += "<longdesc lang=\"en\">\n" + XmlEscape(attribute.longText) + "\n</longdesc>\n";
    xml += "<shortdesc lang=\"en\">" + XmlEscape(attribute.shortText) + "</shortdesc>\n";
    // A value list wins over the integer flag: an integer attribute with options is announced as
    // select, since only that type goes with the option elements written below.
    const char* kind = !attribute.options.empty() ? "select" : (attribute.integer ? "integer" : "string");
    xml += std::string("<content type=\"") + kind + "\"";
    // An empty default is left out, so the reader of the meta-data sees no default instead of an
    // empty one.
    if (!attribute.defaultValue.empty()) {
      xml += " default=\"" + XmlEscape(attribute.defaultValue) + "\"";
    }
    // Without options the element closes itself, for example content type="integer" default="30";
    // with them it stays open to hold one option element for each permitted value.
    if (attribute.options.empty()) {
      xml += " />\n";
    } else {
      xml += ">\n";
      for (const std::string& option : attribute.options) {
        xml += "<option value=\"" + XmlEscape(option) + "\" />\n";
      }
      xml += "</content>\n";
    }
    xml += "</parameter>\n";
  };
  // Host attributes are not offered to the cluster, in step with ReadParameters, which takes them
  // from the type's default and does not look at the environment for them.
  for (const TypeAttribute& attribute : type.attributes) {
    if (!attribute.host) {
      parameter(attribute);
    }
  }
  // Each adapter parameter is dressed up as a type attribute so that the same lambda can write it.
  // Fields not set here keep what a fresh TypeAttribute holds.
  for (const AdapterParameter& adapter : kAdapterParameters) {
    TypeAttribute attribute;
    attribute.name = adapter.name;
    attribute.shortText = adapter.shortText;
    attribute.longText = adapter.longText;
    attribute.reloadable = true;
    parameter(attribute);
  }
  xml += "</parameters>\n<actions>\n";
  xml += "<action name=\"start\" timeout=\"" + advised("start") + "\" />\n";
  xml += "<action name=\"stop\" timeout=\"" + advised("stop") + "\" />\n";
  // The two monitor entries share the advised timeout and differ in interval and depth. Pacemaker
  // tells recurring operations of one resource apart by name and interval, so the two default
  // intervals must not be equal.
  xml += "<action name=\"monitor\" timeout=\"" + advised("monitor") + "\" interval=\"" +
         std::to_string(kDefaultMonitorInterval) + "s\" depth=\"0\" />\n";
  xml += "<action name=\"monitor\" timeout=\"" + advised("monitor") + "\" interval=\"" +
         std::to_string(kDefaultOfflineMonitorInterval) + "s\" depth=\"10\" />\n";
  // Both run one look at the process table, as a monitor does.
  xml += "<action name=\"validate-all\" timeout=\"" + advised("monitor") + "\" />\n";
  xml += "<action name=\"reload-agent\" timeout=\"" + advised("monitor") + "\" />\n";
  // A fixed figure, not one from the type's advised timeouts.
  xml += "<action name=\"meta-data\" timeout=\"5s\" />\n";
  xml += "</actions>\n</resource-agent>\n";
  return xml;
}

}  // namespace kivoagent::ocf
