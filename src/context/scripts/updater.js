// The updater's page API: present only when the core page API is. In the shell every call is
// refused by the permission grant; the check runs in the shell's own code.
(function () {
  'use strict';
  var api = window.__VOSTREL__;
  if (!api || api.updater) return;
  var invoke = api.core.invoke;
  var channel = api.core.channel;

  function headerPairs(headers) {
    if (!headers) return [];
    if (Array.isArray(headers)) return headers.map(function (p) { return [String(p[0]), String(p[1])]; });
    if (typeof headers.entries === 'function' && typeof headers.get === 'function') return Array.from(headers.entries());
    return Object.keys(headers).map(function (k) { return [k, String(headers[k])]; });
  }

  function withHeaders(options) {
    var out = Object.assign({}, options || {});
    if (out.headers !== undefined) out.headers = headerPairs(out.headers);
    return out;
  }

  function Update(metadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
    this.downloadedBytes = undefined;
  }

  Update.prototype.download = function (onEvent, options) {
    var self = this;
    var events = channel(function (message) { if (onEvent) onEvent(message); });
    return invoke('plugin:updater|download', Object.assign({ onEvent: events, rid: this.rid }, withHeaders(options)))
      .then(function (bytesRid) { self.downloadedBytes = bytesRid; });
  };

  Update.prototype.install = function () {
    if (this.downloadedBytes === undefined) return Promise.reject('Update.install called before Update.download');
    var self = this;
    return invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.downloadedBytes })
      .then(function () { self.downloadedBytes = undefined; });
  };

  Update.prototype.downloadAndInstall = function (onEvent, options) {
    var events = channel(function (message) { if (onEvent) onEvent(message); });
    return invoke('plugin:updater|download_and_install',
      Object.assign({ onEvent: events, rid: this.rid }, withHeaders(options))).then(function () {});
  };

  Update.prototype.close = function () {
    var closes = [invoke('plugin:resources|close', { rid: this.rid })];
    if (this.downloadedBytes !== undefined) closes.push(invoke('plugin:resources|close', { rid: this.downloadedBytes }));
    this.downloadedBytes = undefined;
    return Promise.all(closes).then(function () {});
  };

  function check(options) {
    return invoke('plugin:updater|check', withHeaders(options)).then(function (metadata) {
      return metadata ? new Update(metadata) : null;
    });
  }

  Object.defineProperty(api, 'updater', { value: Object.freeze({ check: check }), enumerable: true });
})();
