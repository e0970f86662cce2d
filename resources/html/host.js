// The page's only way to the installer: `host`, bound to window.external
// when the installer provides it, with stand-ins for an ordinary browser.
(function (global) {
  'use strict';
  var external = global.external;
  var fallbacks = {
    log: function () {},
    notify: function () {
      global.alert(Array.prototype.join.call(arguments, '\n'));
    },
    getLocale: function () { return 'en'; },
    setWindowProp: function () {},
    delay: function () {}
  };
  var host = {};
  Object.keys(fallbacks).forEach(function (name) {
    if (external && typeof external[name] === 'function') {
      host[name] = function () { return external[name].apply(external, arguments); };
    } else {
      host[name] = fallbacks[name];
    }
  });
  global.host = host;
  require('log').setSink(function (channel, message) { host.log(channel, message); });
})(window);
