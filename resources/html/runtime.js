// A small module runtime: modules are registered once and obtained by name.
(function (global) {
  'use strict';
  var factories = {};
  var modules = {};

  function define(name, factory) {
    if (Object.prototype.hasOwnProperty.call(factories, name)) {
      throw new Error('module ' + name + ' is already defined');
    }
    factories[name] = factory;
  }

  function require(name) {
    if (!Object.prototype.hasOwnProperty.call(modules, name)) {
      if (!Object.prototype.hasOwnProperty.call(factories, name)) {
        throw new Error('module ' + name + ' is not defined');
      }
      var module = { exports: {} };
      modules[name] = module.exports;
      factories[name](require, module.exports, module);
      modules[name] = module.exports;
    }
    return modules[name];
  }

  global.define = define;
  global.require = require;

  define('util', function (require, exports) {
    exports.format = function (text) {
      var args = Array.prototype.slice.call(arguments, 1);
      return String(text).replace(/%(\d+)/g, function (all, n) {
        var i = Number(n) - 1;
        return i >= 0 && i < args.length ? String(args[i]) : all;
      });
    };
  });

  define('log', function (require, exports) {
    var levels = ['trace', 'info', 'warning', 'error'];
    var sink = function (channel, message) {
      if (global.console) { global.console.log(message); }
    };
    exports.setSink = function (fn) { sink = fn; };
    levels.forEach(function (level) {
      exports[level] = function (text) {
        sink(level.toUpperCase(), level.toUpperCase() + ': ' + text);
      };
    });
    exports.fatal = function (text) {
      exports.error(text);
      throw new Error(text);
    };
  });

  // ActiveX objects do not exist in a standards-mode page: creating one
  // always fails, and the failure is logged.
  define('activex', function (require, exports) {
    exports.create = function (progId) {
      require('log').error('cannot create ActiveX object ' + progId);
      return null;
    };
  });

  define('Filename', function (require, exports) {
    function flavour(sep) {
      return {
        split: function (path) {
          var i = path.lastIndexOf(sep);
          return i < 0 ? ['', path] : [path.substring(0, i), path.substring(i + 1)];
        },
        join: function () {
          var parts = Array.prototype.filter.call(arguments, function (p) { return p !== ''; });
          return parts.join(sep);
        },
        dirname: function (path) { return this.split(path)[0]; },
        basename: function (path) { return this.split(path)[1]; },
        stem: function (path) {
          var base = this.basename(path);
          var dot = base.lastIndexOf('.');
          return dot <= 0 ? base : base.substring(0, dot);
        }
      };
    }
    exports.url = flavour('/');
    exports.windows = flavour('\\');
  });

  define('Arrays', function (require, exports) {
    exports.values = function (o) { return Object.keys(o).map(function (k) { return o[k]; }); };
    exports.keys = function (o) { return Object.keys(o); };
    exports.extend = function (target, source) {
      Object.keys(source).forEach(function (k) { target[k] = source[k]; });
      return target;
    };
  });
})(window);
