/*
 * Builds the page gate script by filling the interface ports and the gateway port into a fixed
 * template. On a listed page the script swaps fetch and WebSocket for gated versions, drops the
 * cookie and opens a keepalive socket. The shell's calls then drive it: a true call opens the gate
 * only if that socket was open at this call and at the one before, while a false call or a lost
 * socket shuts it. Local fetches made while it is shut wait up to 10 seconds and then fail; a
 * local WebSocket is closed at once.
 */
#include "sidecar/gate_script.hpp"

#include <stdexcept>

#include "sidecar/ui_services.hpp"

namespace vostrel::sidecar {
namespace {

// Stands between the brackets of the script's port list. The page's port is a string and indexOf
// converts nothing, so the values must be quoted: '5174' matches a page on port 5174, while a bare
// 5174 would leave that page ungated.
constexpr std::string_view kPortsMark = "/*PORTS*/";
// Stands to the right of a strict comparison in where(), whose port is a string too; an address
// without a port counts there as '443' for https and wss and as '80' otherwise.
constexpr std::string_view kGatewayMark = "/*GATEWAY*/";

// Runs before any script of the page. The web view's cookie jar has no port scope: a cookie set
// for 127.0.0.1 goes to every port of that address, whoever listens there. So the page holds its
// cookie only while the shell says that its own server and the gateway are the runtime's, and its
// requests go only to those two.
constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  // The ports of the runtime's interfaces; pages anywhere else keep the plain fetch and WebSocket.
  var uiPorts = [/*PORTS*/];
  var here = window.location;
  if (here.protocol !== 'http:' || here.hostname !== '127.0.0.1' || uiPorts.indexOf(here.port) < 0) return;
  var pagePort = here.port;
  var nativeFetch = window.fetch.bind(window);
  var NativeWebSocket = window.WebSocket;
  var gate = { open: false, ticksToWait: 0, waiting: [], keep: null, keptAtTick: false };

  function drop() { document.cookie = 'vostrel_ui=; Path=/; Max-Age=0; SameSite=Strict'; }
  // Two true calls must follow a shut: the first may carry a proof the shell made before it.
  function shut() { gate.open = false; gate.ticksToWait = 2; drop(); }
  // The keepalive socket to the page's own server: its end shuts the gate at once.
  function hold() {
    if (gate.keep) return;
    var socket;
    try { socket = new NativeWebSocket('ws://127.0.0.1:' + pagePort + '/__vostrel/keepalive'); } catch (e) { return; }
    var up = false;
    gate.keep = socket;
    socket.addEventListener('open', function () { up = true; });
    socket.addEventListener('close', function () {
      if (gate.keep === socket) { gate.keep = null; gate.keptAtTick = false; }
      if (up) shut();
    });
  }
  // Called by the shell twice a second: true with the secret right after both proofs passed.
  function call(ok, secret) {
    if (!ok) { shut(); return; }
    var held = gate.keep !== null && gate.keep.readyState === NativeWebSocket.OPEN;
    var proven = held && gate.keptAtTick;
    gate.keptAtTick = held;
    hold();
    if (gate.ticksToWait > 0) gate.ticksToWait -= 1;
    if (!proven || gate.ticksToWait > 0 || gate.open) return;
    document.cookie = 'vostrel_ui=' + secret + '; Path=/; SameSite=Strict';
    gate.open = true;
    var woken = gate.waiting;
    gate.waiting = [];
    for (var i = 0; i < woken.length; i++) woken[i]();
  }
  function whenOpen() {
    return new Promise(function (resolve, reject) {
      if (gate.open) { resolve(); return; }
      var settled = false;
      function wake() { if (settled) return; settled = true; clearTimeout(timer); resolve(); }
      var timer = setTimeout(function () {
        if (settled) return;
        settled = true;
        var at = gate.waiting.indexOf(wake);
        if (at >= 0) gate.waiting.splice(at, 1);
        reject(new TypeError('Failed to fetch'));
      }, 10000);
      gate.waiting.push(wake);
    });
  }
  // local: an address on this machine; watched: the page's own server or the gateway, the only
  // local addresses the page may reach.
  function where(target) {
    var text = typeof target === 'string' ? target : (target && typeof target.url === 'string' ? target.url : String(target));
    var url;
    try { url = new URL(text, here.href); } catch (e) { return { local: false, watched: false }; }
    var host = url.hostname;
    var local = host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
    var port = url.port || ((url.protocol === 'https:' || url.protocol === 'wss:') ? '443' : '80');
    return { local: local, watched: host === '127.0.0.1' && (port === pagePort || port === /*GATEWAY*/) };
  }
  function gatedFetch(target, options) {
    var to = where(target);
    if (!to.local) return nativeFetch(target, options);
    if (!to.watched) return Promise.reject(new TypeError('Failed to fetch'));
    return whenOpen().then(function () {
      if (!gate.open) throw new TypeError('Failed to fetch');
      return nativeFetch(target, options).catch(function (error) {
        if (!error || error.name !== 'AbortError') shut();
        throw error;
      });
    });
  }
  function GatedWebSocket(url, protocols) {
    var to = where(url);
    if (to.local && !to.watched) throw new DOMException('Only this page\'s own server and the gateway may be reached', 'SecurityError');
    var socket = protocols === undefined ? new NativeWebSocket(url) : new NativeWebSocket(url, protocols);
    if (!to.local) return socket;
    // Shut: the socket never opens; the page's own reconnection tries again later.
    if (!gate.open) { socket.close(); return socket; }
    var closedByPage = false;
    var nativeClose = socket.close;
    socket.close = function () { closedByPage = true; return nativeClose.apply(socket, arguments); };
    socket.addEventListener('close', function () { if (!closedByPage) shut(); });
    return socket;
  }
  GatedWebSocket.prototype = NativeWebSocket.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (name) {
    Object.defineProperty(GatedWebSocket, name, { value: NativeWebSocket[name] });
  });
  Object.defineProperty(window, '__vostrelGate', { value: call, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, '__vostrelGateOpen', {
    value: function () { return whenOpen(); }, writable: false, enumerable: false, configurable: false
  });
  window.fetch = gatedFetch;
  window.WebSocket = GatedWebSocket;
  drop();
  hold();
})();
)JS";

// Works on its own copy of the text, so the template stays as it is. A mark that is absent or
// found twice throws, because the script would otherwise go out with a port left unfilled.
std::string replace_once(std::string text, std::string_view mark, std::string_view value) {
  const auto at = text.find(mark);
  if (at == std::string::npos || text.find(mark, at + mark.size()) != std::string::npos)
    throw std::logic_error("the gate script template must hold each mark once");
  text.replace(at, mark.size(), value);
  return text;
}

}  // namespace

// Quotes the port of each entry in table order: ports 5174 and 5175 give '5174','5175'. An empty
// table gives an empty list, and the script then returns early on every page.
std::string quote_ui_ports() {
  std::string out;
  for (const auto& service : kUiServices) {
    // The text is empty only before the first entry, so the list gets no leading comma.
    if (!out.empty()) out += ",";
    out += "'" + std::to_string(service.port) + "'";
  }
  return out;
}

// How the filled script counts calls: on a fresh page whose keepalive socket is already open, the
// first true call only notes the socket and the second opens the gate. After a shut that leaves
// the socket open, ticksToWait goes 2, 1, 0 and the second true call opens it again. After a lost
// socket the first call has to make a new one, so the third is the earliest that can open.
std::string build_gate_script() {
  std::string script = replace_once(std::string(kTemplate), kPortsMark, quote_ui_ports());
  return replace_once(std::move(script), kGatewayMark, "'" + std::to_string(kGatewayPort) + "'");
}

}  // namespace vostrel::sidecar
