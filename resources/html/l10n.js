// Applies a page's string table (<page>_<locale>.wxl next to the page):
// element texts with links and access keys, the window title.
var l10n = (function () {
  'use strict';
  var log = require('log');
  var linkPattern = /\[(?:#([^|\]]*)\|)?([^\]]*)\]/g;

  function tableUrl(locale) {
    var path = window.location.pathname;
    var slash = path.lastIndexOf('/');
    var dir = path.substring(0, slash + 1);
    var name = path.substring(slash + 1);
    var dot = name.lastIndexOf('.');
    if (dot > 0) { name = name.substring(0, dot); }
    return window.location.protocol + '//' + window.location.host + dir + name + '_' + locale + '.wxl';
  }

  function load(url) {
    // Synchronous on purpose: the table is applied before the page's load
    // event, so the page is complete when the installer is told it loaded.
    var request = new XMLHttpRequest();
    request.open('GET', url, false);
    request.overrideMimeType('text/xml; charset=utf-8');
    request.send(null);
    if (request.status !== 0 && request.status !== 200) {
      log.fatal('cannot load ' + url + ': status ' + request.status);
    }
    var doc = new DOMParser().parseFromString(request.responseText, 'text/xml');
    var error = doc.getElementsByTagName('parsererror');
    if (error.length > 0) {
      log.fatal('cannot parse ' + url + ': ' + error[0].textContent);
    }
    return doc;
  }

  function escapeHtml(text) {
    return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
               .replace(/"/g, '&quot;');
  }

  function targetFor(id, name) {
    var table = (window.urls || {})[id];
    if (table === undefined || table === null) { return undefined; }
    if (typeof table === 'string') { return name === undefined ? table : undefined; }
    var key = name === undefined ? '_' : name;
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  }

  function resolveLinks(id, text) {
    return text.replace(linkPattern, function (all, name, label) {
      var target = targetFor(id, name);
      if (target === undefined) { return all; }
      return '<a href="#" shadow_href="' + escapeHtml(String(target)) + '">' + label + '</a>';
    });
  }

  // The first "&" that is not the last character marks the access key.
  function accessKey(element, text) {
    var i = text.indexOf('&');
    if (i < 0 || i === text.length - 1) { return text; }
    var key = text.charAt(i + 1);
    element.accessKey = key.toLowerCase();
    return text.substring(0, i) + '<span class="accesskey">' + key + '</span>' +
           text.substring(i + 2);
  }

  function apply(doc) {
    var root = doc.documentElement;
    if (!root || root.localName !== 'WixLocalization') {
      log.fatal('not a string table');
    }
    var entries = root.getElementsByTagName('String');
    for (var i = 0; i < entries.length; ++i) {
      var id = entries[i].getAttribute('Id');
      var text = entries[i].textContent;
      var element = document.getElementById(id);
      if (element) {
        element.innerHTML = resolveLinks(id, accessKey(element, text));
      } else if (id === 'title') {
        document.title = text;
        host.setWindowProp('title', text);
      } else if (id !== 'lang') {
        log.warning('element[' + id + '] not found');
      }
    }
  }

  // "zh_CN" -> "zh-CN": the form the document's lang takes.
  function languageTag(locale) {
    return String(locale).replace(/_/g, '-');
  }

  function setLocale(locale) {
    // The fonts and the line breaking follow the document's language.
    document.documentElement.lang = languageTag(locale);
    var rootBlock = document.getElementById('root');
    if (rootBlock) { rootBlock.style.visibility = 'hidden'; }
    try {
      apply(load(tableUrl(locale)));
    } finally {
      if (rootBlock) { rootBlock.style.visibility = 'visible'; }
    }
  }

  return { setLocale: setLocale, tableUrl: tableUrl, resolveLinks: resolveLinks };
})();
