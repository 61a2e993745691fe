// What the service takes out of a user's Xray configuration before the
// engine sees it, and what it refuses.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "service/dispatcher.h"
#include "service/xray_unsafe_members.h"

namespace {

TEST(XrayUnsafeMembers, RemovedMembersAndWhatStays) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
    std::vector<std::string> log;
  } rows[] = {
      {"nothing to remove", R"({"inbounds":[{"port":1080,"listen":"127.0.0.1"}],"outbounds":[]})",
       R"({"inbounds":[{"port":1080,"listen":"127.0.0.1"}],"outbounds":[]})", {}},
      {"masterKeyLog of tls and reality, inbound and outbound",
       R"({"inbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"C:\\k.log","alpn":["h2"]}}}],)"
       R"("outbounds":[{"streamSettings":{"security":"reality","realitySettings":{"serverName":"a","masterKeyLog":"C:\\w"}}}]})",
       R"({"inbounds":[{"streamSettings":{"tlsSettings":{"alpn":["h2"]}}}],)"
       R"("outbounds":[{"streamSettings":{"security":"reality","realitySettings":{"serverName":"a"}}}]})",
       {"service config: removed masterKeyLog (count=2)"}},
      {"the only member", R"({"outbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"x"}}}]})",
       R"({"outbounds":[{"streamSettings":{"tlsSettings":{}}}]})",
       {"service config: removed masterKeyLog (count=1)"}},
      {"names as Xray matches them: case, escapes, long s",
       "{\"outbounds\":[{\"StreamSettings\":{\"TLSsettings\":{\"MASTERKEYLOG\":\"a\",\"m\\u0061sterKeyLog\":\"b\",\"fingerprint\":\"chrome\"}}}]}",
       "{\"outbounds\":[{\"StreamSettings\":{\"TLSsettings\":{\"fingerprint\":\"chrome\"}}}]}",
       {"service config: removed masterKeyLog (count=2)"}},
      {"top-level geodata, env and metrics",
       R"({"geodata":{"url":"http://x/geoip.dat"},"log":{"loglevel":"info"},"env":{"XRAY_LOCATION_ASSET":"C:\\x"},"metrics":{"tag":"m"}})",
       R"({"log":{"loglevel":"info"}})",
       {"service config: removed top-level geodata", "service config: removed top-level env",
        "service config: removed top-level metrics"}},
      {"all top-level members go", R"({"env":{},"metrics":{}})", R"({})",
       {"service config: removed top-level env", "service config: removed top-level metrics"}},
      {"the top-level names deeper stay", R"({"routing":{"env":1,"metrics":2,"geodata":3}})",
       R"({"routing":{"env":1,"metrics":2,"geodata":3}})", {}},
      {"masterKeyLog at any depth: xhttp's downloadSettings and its extra, settings",
       R"({"outbounds":[{"settings":{"masterKeyLog":"a","x":1},"streamSettings":{"xhttpSettings":{"extra":)"
       R"({"downloadSettings":{"tlsSettings":{"masterkeylog":"\\\\h\\s"},"xhttpSettings":{"extra":{"MasterKeyLog":"c"}}}}}}}],)"
       R"("inbounds":[{"streamSettings":{"hysteriaSettings":{"masterKeyLog":"d"}}}]})",
       R"({"outbounds":[{"settings":{"x":1},"streamSettings":{"xhttpSettings":{"extra":)"
       R"({"downloadSettings":{"tlsSettings":{},"xhttpSettings":{"extra":{}}}}}}}],)"
       R"("inbounds":[{"streamSettings":{"hysteriaSettings":{}}}]})",
       {"service config: removed masterKeyLog (count=4)"}},
      {"masterKeyLog outside the inbounds and outbounds stays",
       R"({"routing":{"masterKeyLog":"x"}})", R"({"routing":{"masterKeyLog":"x"}})", {}},
      {"api keeps StatsService only",
       R"({"api":{"tag":"api","services":["HandlerService","StatsService","LoggerService","RoutingService"]}})",
       R"({"api":{"tag":"api","services":["StatsService"]}})",
       {"service config: removed api services other than StatsService (count=3)"}},
      {"api with StatsService alone stays", R"({"api":{"services":[ "statsservice" ]}})",
       R"({"api":{"services":[ "statsservice" ]}})", {}},
      {"api without StatsService", R"({"api":{"services":["HandlerService"]}})",
       R"({"api":{"services":[]}})",
       {"service config: removed api services other than StatsService (count=1)"}},
      {"comments of every kind, # included (they go, read as Xray reads them)",
       "{ # c\n \"env\" /* x */ : {\"a\":1}, // y\n \"log\": {}\n}",
       "{ \n \"log\": {}\n}", {"service config: removed top-level env"}},
      {"a member hidden behind # is no member",
       "{\"log\":{} # ,\"env\":{}\n}", "{\"log\":{} \n}", {}},
      {"a top level that is no object is left to the engine", R"([{"env":{}}])", R"([{"env":{}}])", {}},
  };
  for (const Row& r : rows) {
    UnsafeMemberResult got = RemoveUnsafeXrayMembers(r.in);
    EXPECT_TRUE(got.refusal.empty()) << r.name << ": " << got.refusal;
    EXPECT_EQ(got.config, r.out) << r.name;
    EXPECT_EQ(got.log_lines, r.log) << r.name;
  }
}

TEST(XrayUnsafeMembers, InboundsListenOnAddressesOnly) {
  struct Row {
    const char* name;
    std::string in;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"loopback", R"({"inbounds":[{"listen":"127.0.0.1"}]})", ""},
      {"every address", R"({"inbounds":[{"listen":"0.0.0.0"},{"listen":"::"}]})", ""},
      {"IPv6 in brackets", R"({"inbounds":[{"listen":"[::1]"},{"listen":"fe80::1:2"}]})", ""},
      {"mapped IPv4", R"({"inbounds":[{"listen":"::ffff:10.0.0.1"}]})", ""},
      {"localhost", R"({"inbounds":[{"listen":"localhost"}]})", ""},
      {"no listen, or null", R"({"inbounds":[{"port":1},{"listen":null}]})", ""},
      {"an absolute path, named by tag",
       R"({"inbounds":[{"tag":"socks-in","listen":"/run/xray/x.sock"}]})",
       "Inbound \"socks-in\" may listen only on an IP address or localhost."},
      {"a Windows path, named by place",
       R"({"inbounds":[{"listen":"127.0.0.1"},{"listen":"C:\\Windows\\System32\\x"}]})",
       "Inbound #2 may listen only on an IP address or localhost."},
      {"an abstract socket", R"({"inbounds":[{"tag":"a","listen":"@name"}]})",
       "Inbound \"a\" may listen only on an IP address or localhost."},
      {"a socket with a mode", R"({"inbounds":[{"listen":"C:\\s,0666"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"a host name", R"({"inbounds":[{"listen":"example.com"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"a tag that is no plain word is not repeated",
       R"({"inbounds":[{"tag":"a b\n","listen":"x"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"the key in another case", R"({"inbounds":[{"LISTEN":"/x"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"a second listen member", R"({"inbounds":[{"listen":"127.0.0.1","listen":"/x"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"no string", R"({"inbounds":[{"listen":7}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"an escaped path", R"({"inbounds":[{"listen":"\u002fx"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"outbounds are not inbounds", R"({"outbounds":[{"listen":"/x"}]})", ""},
      {"an object that cannot be read", R"({"inbounds":[{"listen":"/x"})",
       "The configuration could not be read as JSON."},
  };
  for (const Row& r : rows) {
    UnsafeMemberResult got = RemoveUnsafeXrayMembers(r.in);
    EXPECT_EQ(got.refusal, r.refusal) << r.name;
  }
}

// What makes Xray open a file, a folder, a share or a Unix socket by a path
// is refused, naming the member and its inbound or outbound; the near-misses
// of each rule start.
TEST(XrayUnsafeMembers, FilesAndSocketsByPathAreRefused) {
  const std::string certFile =
      "may not read a certificate from a file (\"certificateFile\"): give it inline with \"certificate\".";
  const std::string keyFile = "may not read a key from a file (\"keyFile\"): give it inline with \"key\".";
  const std::string fallbackDest =
      "may send a fallback only to a port or a host and port or \"serve-ws-none\" (\"dest\").";
  struct Row {
    const char* name;
    std::string in;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"certificateFile of an inbound",
       R"({"inbounds":[{"tag":"tls-in","streamSettings":{"tlsSettings":{"certificates":[{"certificateFile":"C:\\Windows\\x.pem"}]}}}]})",
       "Inbound \"tls-in\" " + certFile},
      // Xray's decoder matches keys without case: plain values, so that no
      // other rule answers for them.
      {"keyFile of an outbound, the key in another case",
       R"({"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"KEYFILE":"k.pem"}]}}}]})",
       "Outbound #1 " + keyFile},
      {"certificateFile, the key in another case",
       R"({"inbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"CertificateFile":"C:\\x.pem"}]}}}]})",
       "Inbound #1 " + certFile},
      {"a certificate file deep in xhttp's downloadSettings",
       R"({"outbounds":[{"tag":"x","streamSettings":{"xhttpSettings":{"extra":{"downloadSettings":)"
       R"({"tlsSettings":{"certificates":[{"certificateFile":"a.pem"}]}}}}}}]})",
       "Outbound \"x\" " + certFile},
      {"inline certificate and key, empty file names",
       R"({"inbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"certificate":["--BEGIN--"],"key":["k"],"certificateFile":"","keyFile":null}]}}}]})",
       ""},
      {"hysteria masquerade of type file",
       R"({"inbounds":[{"tag":"hy","streamSettings":{"hysteriaSettings":{"masquerade":{"type":"file","dir":"C:\\"}}}}]})",
       "Inbound \"hy\" may not serve a folder (\"masquerade\" of type \"file\")."},
      {"the type in capitals", R"({"inbounds":[{"streamSettings":{"hysteriaSettings":{"masquerade":{"TYPE":"File"}}}}]})",
       "Inbound #1 may not serve a folder (\"masquerade\" of type \"file\")."},
      {"masquerade, the key in another case", R"({"inbounds":[{"settings":{"Masquerade":{"type":"file"}}}]})",
       "Inbound #1 may not serve a folder (\"masquerade\" of type \"file\")."},
      // Xray lower-cases the type with Go's strings.ToLower, which maps
      // U+0130 to "i": only the known types, A-Z lower-cased, are taken.
      {"masquerade type with a dotted capital I",
       R"({"inbounds":[{"tag":"hy","streamSettings":{"hysteriaSettings":{"masquerade":{"type":"f\u0130le","dir":"C:\\"}}}}]})",
       "Inbound \"hy\" may not serve a folder (\"masquerade\" of type \"file\")."},
      {"masquerade of a type Xray does not document",
       R"({"inbounds":[{"streamSettings":{"hysteriaSettings":{"masquerade":{"type":"dir"}}}}]})",
       "Inbound #1 may not serve a folder (\"masquerade\" of type \"file\")."},
      {"masquerade type that is no string",
       R"({"inbounds":[{"streamSettings":{"hysteriaSettings":{"masquerade":{"type":["file"]}}}}]})",
       "Inbound #1 may not serve a folder (\"masquerade\" of type \"file\")."},
      {"masquerade of type string, String, proxy, 404, empty, null or none",
       R"({"inbounds":[{"streamSettings":{"hysteriaSettings":{"masquerade":{"type":"string","content":"x"}}}},)"
       R"({"streamSettings":{"hysteriaSettings":{"masquerade":{"type":"String"}}}},)"
       R"({"streamSettings":{"hysteriaSettings":{"masquerade":{"type":"proxy","url":"https://a.example/"}}}},)"
       R"({"streamSettings":{"hysteriaSettings":{"masquerade":{"type":"404"}}}},)"
       R"({"streamSettings":{"hysteriaSettings":{"masquerade":{"type":"","dir":"C:\\"}}}},)"
       R"({"streamSettings":{"hysteriaSettings":{"masquerade":{"type":null}}}},)"
       R"({"streamSettings":{"hysteriaSettings":{"masquerade":{"statusCode":404}}}}]})",
       ""},
      {"domain socket transport", R"({"outbounds":[{"tag":"ds","streamSettings":{"network":"ds","dsSettings":{"path":"C:\\s"}}}]})",
       "Outbound \"ds\" may not use a Unix socket (\"dsSettings\")."},
      {"domain socket of the top-level transport", R"({"transport":{"dsSettings":{"path":"/x"}}})",
       "The top-level \"transport\" may not use a Unix socket (\"dsSettings\")."},
      {"domain socket, the key in another case", R"({"outbounds":[{"streamSettings":{"DSSettings":{"path":"x"}}}]})",
       "Outbound #1 may not use a Unix socket (\"dsSettings\")."},
      {"fallback to a socket path", R"({"inbounds":[{"tag":"v","settings":{"fallbacks":[{"dest":80},{"dest":"/run/x.sock"}]}}]})",
       "Inbound \"v\" " + fallbackDest},
      {"fallback to an abstract socket", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":"@x"}]}}]})",
       "Inbound #1 " + fallbackDest},
      // Xray takes any absolute path as a Unix socket, and on Windows these are.
      {"fallback to a drive path", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":"C:\\ProgramData\\s"}]}}]})",
       "Inbound #1 " + fallbackDest},
      {"fallback to a drive path with a slash", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":"c:/s"}]}}]})",
       "Inbound #1 " + fallbackDest},
      {"fallback to a share written with slashes", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":"//h/s/p"}]}}]})",
       "Inbound #1 " + fallbackDest},
      // A host and port whose "host" is a path: Xray takes an absolute path
      // for a socket, whatever follows the last colon.
      {"fallback to a drive path with a port", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":"C:\\s:80"}]}}]})",
       "Inbound #1 " + fallbackDest},
      {"fallback to a port out of range", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":"example.org:65536"}]}}]})",
       "Inbound #1 " + fallbackDest},
      {"fallback to a number that is no port", R"({"inbounds":[{"settings":{"fallbacks":[{"dest":1e3}]}}]})",
       "Inbound #1 " + fallbackDest},
      {"fallback, the key in capitals", R"({"inbounds":[{"settings":{"fallbacks":[{"DEST":"/x"}]}}]})",
       "Inbound #1 may send a fallback only to a port or a host and port or \"serve-ws-none\" (\"DEST\")."},
      {"fallback of type unix", R"({"inbounds":[{"settings":{"fallbacks":[{"type":"unix","dest":"C:\\x"}]}}]})",
       "Inbound #1 may not send a fallback to a Unix socket (\"type\")."},
      {"fallbacks to ports, addresses, host names and serve",
       R"({"inbounds":[{"settings":{"fallbacks":[{"dest":80},{"dest":"8080"},{"dest":"127.0.0.1:81","path":"/ws"},)"
       R"({"dest":"[::1]:82","type":"tcp"},{"dest":"serve-ws-none"},{"dest":"example.org:80"},{"dest":"localhost:65535"}]}}]})",
       ""},
      {"REALITY target to a socket", R"({"inbounds":[{"tag":"r","streamSettings":{"realitySettings":{"target":"/var/run/s"}}}]})",
       "Inbound \"r\" may send REALITY's target only to a port or a host and port (\"target\")."},
      {"REALITY target to a socket path with a port",
       R"({"inbounds":[{"streamSettings":{"realitySettings":{"target":"/run/s:443"}}}]})",
       "Inbound #1 may send REALITY's target only to a port or a host and port (\"target\")."},
      {"REALITY target to a drive path", R"({"inbounds":[{"streamSettings":{"realitySettings":{"dest":"C:\\s"}}}]})",
       "Inbound #1 may send REALITY's target only to a port or a host and port (\"dest\")."},
      {"REALITY is not served by Xray", R"({"inbounds":[{"streamSettings":{"realitySettings":{"dest":"serve-ws-none"}}}]})",
       "Inbound #1 may send REALITY's target only to a port or a host and port (\"dest\")."},
      {"REALITY dest to a host or a port",
       R"({"inbounds":[{"streamSettings":{"realitySettings":{"dest":"example.com:443"}}},)"
       R"({"streamSettings":{"realitySettings":{"target":443}}}]})", ""},
      {"a webhook on a share written with slashes",
       R"({"routing":{"rules":[{"outboundTag":"direct","webhook":{"url":"//h/s/p"}}]}})",
       "The top-level \"routing\" may call a webhook only at an http:// or https:// address (\"webhook\")."},
      {"a webhook on a socket path", R"({"routing":{"rules":[{"webhook":{"URL":"C:\\s"}}]}})",
       "The top-level \"routing\" may call a webhook only at an http:// or https:// address (\"webhook\")."},
      {"a webhook by another scheme", R"({"routing":{"rules":[{"webhook":{"url":"file:///C:/x"}}]}})",
       "The top-level \"routing\" may call a webhook only at an http:// or https:// address (\"webhook\")."},
      // Xray's decoder matches keys as Go's JSON decoder does: without case,
      // U+212A (Kelvin) for "k" too.
      {"a webhook, the key in another case", R"({"routing":{"rules":[{"Webhook":{"url":"C:\\s"}}]}})",
       "The top-level \"routing\" may call a webhook only at an http:// or https:// address (\"webhook\")."},
      {"a webhook, the key with a Kelvin sign", R"({"routing":{"rules":[{"webhoo\u212A":{"url":"C:\\s"}}]}})",
       "The top-level \"routing\" may call a webhook only at an http:// or https:// address (\"webhook\")."},
      {"webhooks by http and https, the scheme in any case",
       R"({"routing":{"rules":[{"webhook":{"url":"https://hook.example/x"}},{"webhook":{"url":"http://127.0.0.1:9/"}},)"
       R"({"webhook":{"url":"HTTPS://hook.example/y"}},{"webhook":{"url":"Http://127.0.0.1:9/"}}]}})", ""},
      {"a tun inbound", R"({"inbounds":[{"tag":"t","protocol":"tun","settings":{"name":"xray0"}}]})",
       "Inbound \"t\" may not be a tun inbound: the service builds the tunnel itself."},
      {"a tun inbound in capitals", R"({"inbounds":[{"Protocol":"TUN"}]})",
       "Inbound #1 may not be a tun inbound: the service builds the tunnel itself."},
      {"tunnel and dokodemo-door inbounds, a tun outbound name",
       R"({"inbounds":[{"protocol":"tunnel"},{"protocol":"dokodemo-door"}],"outbounds":[{"protocol":"freedom","tag":"tun"}]})", ""},
      {"a port from the environment", R"({"inbounds":[{"tag":"s","port":"env:PORT","protocol":"socks"}]})",
       "Inbound \"s\" may not take an address or port from the environment (\"port\")."},
      {"an outbound address from the environment",
       R"({"outbounds":[{"settings":{"vnext":[{"address":"env:SERVER","port":443}]}}]})",
       "Outbound #1 may not take an address or port from the environment (\"address\")."},
      {"a DNS server address from the environment, in capitals",
       R"({"dns":{"servers":[{"Address":"ENV:DNS"}]}})",
       "The top-level \"dns\" may not take an address or port from the environment (\"Address\")."},
      {"env: in members that take no address", R"({"outbounds":[{"tag":"env:x","settings":{"password":"env:x"}}]})", ""},
      {"a share in any string: an outbound's serverName",
       R"({"outbounds":[{"tag":"o","streamSettings":{"tlsSettings":{"serverName":"\\\\198.51.100.7\\c$"}}}]})",
       "Outbound \"o\" may not name a network share or device path (\"serverName\")."},
      {"a device path, escaped", R"({"outbounds":[{"settings":{"x":["\u005c??\u005cC:\\x"]}}]})",
       "Outbound #1 may not name a network share or device path (\"x\")."},
      {"slash and backslash, either order",
       R"({"routing":{"rules":[{"domain":["/\\host\\s"]}]}})",
       "The top-level \"routing\" may not name a network share or device path (\"domain\")."},
      {"an escaped slash before a backslash", R"({"dns":{"hosts":{"a.example":"\/\\h"}}})",
       "The top-level \"dns\" may not name a network share or device path (\"a.example\")."},
      // Windows turns "/" into "\" before it reads a path.
      {"a backslash before a slash", R"({"dns":{"hosts":{"a.example":"\\/h\\s"}}})",
       "The top-level \"dns\" may not name a network share or device path (\"a.example\")."},
      {"a key no plain word is not repeated", R"({"x":{"a b":"\\\\h\\s"}})",
       "The top-level \"x\" may not name a network share or device path (a member)."},
      {"a rule file outside the asset folder", R"({"routing":{"rules":[{"ip":["ext:..\\..\\Users\\u\\x.dat:tag"]}]}})",
       "The top-level \"routing\" may read rule files only from Xray's own folder (\"ip\")."},
      {"a DNS rule file in a subfolder", R"({"dns":{"servers":[{"domains":["ext:sub/x.dat:t"]}]}})",
       "The top-level \"dns\" may read rule files only from Xray's own folder (\"domains\")."},
      {"rule files of the asset folder",
       R"({"routing":{"rules":[{"domain":["ext:geosite.dat:cn","geosite:google"],"ip":["ext:my.dat:x"]}]}})", ""},
      {"near-misses: a key, a password and a transport path starting with //, a ws path of /",
       R"({"outbounds":[{"protocol":"wireguard","settings":{"secretKey":"//8Ib4GZ/w0vsv3O5Aw8Q6nPyVjN6Ikl3SgC1pv9dWk=",)"
       R"("peers":[{"publicKey":"//Zx"}]}},{"settings":{"servers":[{"password":"//pw\\x"}]},)"
       R"("streamSettings":{"network":"ws","wsSettings":{"path":"/"}}},{"streamSettings":{"xhttpSettings":{"path":"//x"}}}],)"
       R"("inbounds":[{"settings":{"clients":[{"id":"\\x"}]},"streamSettings":{"wsSettings":{"path":"/\u0061"}}}]})",
       ""},
      {"the engine's own members: a blocked application on a share",
       R"({"__morvane_blocked_apps":["\\\\srv\\s\\app.exe"],"morvaneMeta":{"panelHost":"\\\\p"}})", ""},
      {"the first refusal is the one answered",
       R"({"inbounds":[{"tag":"a","listen":"@s"},{"tag":"b","streamSettings":{"tlsSettings":{"certificates":[{"keyFile":"k"}]}}}]})",
       "Inbound \"a\" may listen only on an IP address or localhost."},
  };
  for (const Row& r : rows) {
    UnsafeMemberResult got = RemoveUnsafeXrayMembers(r.in);
    EXPECT_EQ(got.refusal, r.refusal) << r.name;
    if (r.refusal.empty()) {
      EXPECT_EQ(got.config, r.in) << r.name;
    }
  }
}

// Every member Xray reads with its address or port-list reader, which take
// "env:NAME" for the environment's value, is refused that form; members of
// other readers are not.
TEST(XrayUnsafeMembers, AddressesAndPortListsFromTheEnvironmentAreRefused) {
  const std::string env = "may not take an address or port from the environment ";
  struct Row {
    const char* name;
    std::string in;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"a SOCKS inbound's ip", R"({"inbounds":[{"tag":"s","protocol":"socks","settings":{"udp":true,"ip":"env:IP"}}]})",
       "Inbound \"s\" " + env + "(\"ip\")."},
      // Xray loads "mixed" as a SOCKS inbound, the name lower-cased.
      {"a mixed inbound's ip, names in capitals", R"({"inbounds":[{"Protocol":"MIXED","Settings":{"IP":"env:IP"}}]})",
       "Inbound #1 " + env + "(\"IP\")."},
      {"the ip of an inbound that reads none, and a SOCKS inbound's literal ip",
       R"({"inbounds":[{"protocol":"http","settings":{"ip":"env:IP"}},{"protocol":"socks","settings":{"ip":"127.0.0.1"}}]})", ""},
      {"the DNS client IP", R"({"dns":{"clientIp":"env:CLIENT"}})", "The top-level \"dns\" " + env + "(\"clientIp\")."},
      {"a DNS server's client IP", R"({"dns":{"servers":[{"address":"1.1.1.1","clientIP":"env:C"}]}})",
       "The top-level \"dns\" " + env + "(\"clientIP\")."},
      {"a DNS server given as a string", R"({"dns":{"servers":["8.8.8.8","env:DNS"]}})",
       "The top-level \"dns\" " + env + "(\"servers\")."},
      {"a DNS hosts value", R"({"dns":{"hosts":{"a.example":"env:H"}}})", "The top-level \"dns\" " + env + "(\"a.example\")."},
      {"a DNS hosts list", R"({"dns":{"hosts":{"b.example":["10.0.0.1","env:H"]}}})",
       "The top-level \"dns\" " + env + "(\"b.example\")."},
      // Xray loads "tunnel" as a dokodemo-door inbound.
      {"a tunnel inbound's rewriteAddress",
       R"({"inbounds":[{"tag":"t","protocol":"tunnel","settings":{"rewriteAddress":"env:TARGET","rewritePort":53}}]})",
       "Inbound \"t\" " + env + "(\"rewriteAddress\")."},
      {"a dokodemo-door inbound's rewriteAddress",
       R"({"inbounds":[{"protocol":"dokodemo-door","settings":{"RewriteAddress":"ENV:TARGET"}}]})",
       "Inbound #1 " + env + "(\"RewriteAddress\")."},
      {"a DNS outbound's rewriteAddress", R"({"outbounds":[{"tag":"d","protocol":"dns","settings":{"rewriteAddress":"env:D"}}]})",
       "Outbound \"d\" " + env + "(\"rewriteAddress\")."},
      {"a rule's sourcePort", R"({"routing":{"rules":[{"sourcePort":"env:P","outboundTag":"direct"}]}})",
       "The top-level \"routing\" " + env + "(\"sourcePort\")."},
      // The port-list reader takes "env:" in any part of the list.
      {"a rule's localPort, in the list's second part", R"({"routing":{"rules":[{"localPort":"1000, env:P"}]}})",
       "The top-level \"routing\" " + env + "(\"localPort\")."},
      {"a rule's vlessRoute", R"({"routing":{"rules":[{"vlessRoute":"Env:R"}]}})",
       "The top-level \"routing\" " + env + "(\"vlessRoute\")."},
      {"an inbound's port list", R"({"inbounds":[{"tag":"p","port":"10808,env:P"}]})", "Inbound \"p\" " + env + "(\"port\")."},
      {"port lists, hosts, servers and rule IPs of their own",
       R"({"inbounds":[{"port":"10808,10810-10812","protocol":"tunnel","settings":{"rewriteAddress":"1.1.1.1"}}],)"
       R"("routing":{"rules":[{"port":"80,443","sourcePort":1000,"localPort":"1-1024","vlessRoute":"53","ip":["env:x"]}]},)"
       R"("dns":{"clientIp":"203.0.113.1","servers":["8.8.8.8","https://dns.example/dns-query"],)"
       R"("hosts":{"a.example":"10.0.0.1","b.example":["10.0.0.2","b.example"]}}})", ""},
  };
  for (const Row& r : rows) {
    UnsafeMemberResult got = RemoveUnsafeXrayMembers(r.in);
    EXPECT_EQ(got.refusal, r.refusal) << r.name;
  }
}

// The walk that finds them has a bound: a text nested beyond it is refused,
// whatever lies at the bottom.
TEST(XrayUnsafeMembers, DeepNestingIsRefused) {
  std::string deep = "{\"outbounds\":[";
  for (int i = 0; i < 70; ++i) deep += "{\"a\":";
  deep += "{\"masterKeyLog\":\"x\"}";
  for (int i = 0; i < 70; ++i) deep += "}";
  deep += "]}";
  EXPECT_EQ(RemoveUnsafeXrayMembers(deep).refusal, "The configuration nests deeper than 64 levels.");
  std::string shallow = "{\"outbounds\":[";
  for (int i = 0; i < 40; ++i) shallow += "[";
  for (int i = 0; i < 40; ++i) shallow += "]";
  shallow += "]}";
  EXPECT_EQ(RemoveUnsafeXrayMembers(shallow).refusal, "");
}

// The address forms themselves are asked of this check beside
// engine/common/ip_address (tests/common); here, what the listen rule adds.
TEST(XrayUnsafeMembers, ListenAddressForms) {
  for (const char* ok : {"[2001:db8::1]", "[::ffff:127.0.0.1]", "localhost"})
    EXPECT_TRUE(IsAllowedListenAddress(ok)) << ok;
  for (const char* bad : {"[1.2.3.4]", "[]", "[::1", "::1]", "[fe80::1%1]", "LOCALHOST", "localhost.",
                          "/x", "@x"})
    EXPECT_FALSE(IsAllowedListenAddress(bad)) << bad;
}

// The dispatcher hands the engine the cleaned text, logs each removal once,
// and answers a refusal without starting anything.
TEST(XrayUnsafeMembers, DispatcherHook) {
  int starts = 0;
  std::string seen;
  DispatchEngine engine{[&](const std::string& config, bool, std::string*) {
                          ++starts;
                          seen = config;
                          return true;
                        },
                        [] {}, [] { return morvane::ipc::StatusPayload{}; }, [] { return false; }};
  std::vector<std::string> log;
  auto record = [&](const std::string& line) { log.push_back(line); };
  std::string reply;
  DispatchCommandWith(engine, 2,
                      "0\n{\"log\":{\"access\":\"C:\\\\a\"},\"geodata\":{\"u\":\"http://x\"},\"x\":1}",
                      &reply, record);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(seen, "{\"log\":{\"access\":\"\"},\"x\":1}");
  EXPECT_EQ(log, (std::vector<std::string>{"IPC start (payload bytes=61)",
                                           "service config: removed top-level geodata",
                                           "IPC start accepted"}));
  log.clear();
  DispatchCommandWith(engine, 2, "0\n{\"inbounds\":[{\"listen\":\"C:\\\\secret\\\\p\"}]}", &reply,
                      record);
  EXPECT_EQ(reply, "ERR:Inbound #1 may listen only on an IP address or localhost.");
  EXPECT_EQ(starts, 1) << "a refused configuration starts nothing";
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "IPC start failed: configuration refused");
  for (const std::string& line : log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  log.clear();
  DispatchCommandWith(engine, 2,
                      "0\n{\"outbounds\":[{\"tag\":\"o\",\"streamSettings\":{\"tlsSettings\":{\"certificates\":"
                      "[{\"certificateFile\":\"\\\\\\\\secret\\\\c.pem\"}]}}}]}",
                      &reply, record);
  EXPECT_EQ(reply,
            "ERR:Outbound \"o\" may not read a certificate from a file (\"certificateFile\"): give it "
            "inline with \"certificate\".");
  EXPECT_EQ(starts, 1) << "a refused configuration starts nothing";
  for (const std::string& line : log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
