// The page API of the application's web views: command calls and event subscriptions. Runs at
// document start in the top frame, after the framework's bridge script, which defines the
// read-only global __VOSTREL_IPC__ (invoke, callback, uncallback, dispatch); the key of each call
// is added beyond the page's reach.
(function () {
  'use strict';
  var ipc = window.__VOSTREL_IPC__;
  if (!ipc || window.__VOSTREL__) return;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    var sent;
    try {
      sent = ipc.invoke(String(cmd), args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return Promise.resolve(sent).then(
      function (value) { return value === undefined ? null : value; },
      function (error) { return Promise.reject(errorText(error)); });
  }

  // A channel takes many messages from the application (download progress); its argument form
  // is {"__vostrelChannel": id}.
  function channel(onMessage) {
    var id = ipc.callback(function (message) { if (onMessage) onMessage(message); });
    return { __vostrelChannel: id };
  }

  function unlisten(event, eventId) {
    return invoke('plugin:event|unlisten', { event: String(event), eventId: eventId }).then(function () {});
  }

  // Resolves with a function that ends the subscription.
  function listen(event, handler) {
    var id = ipc.callback(function (message) { handler(message); });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      function (eventId) {
        return function () {
          ipc.uncallback(id);
          return unlisten(event, eventId);
        };
      },
      function (error) {
        ipc.uncallback(id);
        return Promise.reject(error);
      });
  }

  function once(event, handler) {
    var stop = null;
    var done = false;
    return listen(event, function (message) {
      if (done) return;
      done = true;
      if (stop) stop();
      handler(message);
    }).then(function (fn) {
      stop = fn;
      if (done) fn();
      return fn;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload }).then(function () {});
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: String(target), event: String(event), payload: payload })
      .then(function () {});
  }

  // Members are read-only; the object stays open so that the updater's script can add its own.
  var api = {};
  Object.defineProperty(api, 'core', { value: Object.freeze({ invoke: invoke, channel: channel }), enumerable: true });
  Object.defineProperty(api, 'event', {
    value: Object.freeze({ listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo }),
    enumerable: true,
  });
  Object.defineProperty(window, '__VOSTREL__', { value: api, writable: false, configurable: false });
})();
