// The page skeleton and the behaviour every page shares.
var onloadCallbacks = [];

function addOnloadCallback(fn) {
  onloadCallbacks.push(fn);
}

// The last enabled, visible button takes the focus unless a page says else.
var focusDefaultButton = function () {
  var buttons = document.getElementsByTagName('button');
  for (var i = buttons.length - 1; i >= 0; --i) {
    var b = buttons[i];
    if (!b.disabled && b.offsetParent !== null) {
      b.focus();
      return;
    }
  }
};

// What Esc does on this page: a page that can be left sets it (most often
// to what its Cancel or Close button does); none leaves the key alone.
var escapeAction = null;

document.addEventListener('keydown', function (e) {
  if (escapeAction === null || e.isComposing || (e.key !== 'Escape' && e.keyCode !== 27)) { return; }
  e.preventDefault();
  try {
    escapeAction();
  } catch (err) {
    require('log').error('escape handler failed: ' + err);
  }
});

window.addEventListener('load', function () {
  for (var i = 0; i < onloadCallbacks.length; ++i) {
    try {
      onloadCallbacks[i]();
    } catch (e) {
      require('log').error('load handler failed: ' + e);
    }
  }
  focusDefaultButton();
});

function moveSources() {
  ['header', 'main', 'footer_left', 'footer_right'].forEach(function (cell) {
    var source = document.getElementById(cell + '.src');
    var target = document.getElementById(cell);
    if (!source || !target) { return; }
    while (source.firstChild) { target.appendChild(source.firstChild); }
    source.parentNode.removeChild(source);
  });
}

function bindAnchors() {
  var anchors = document.getElementsByTagName('a');
  for (var i = 0; i < anchors.length; ++i) {
    if (anchors[i].getAttribute('shadow_href') === null) { continue; }
    anchors[i].addEventListener('click', function () {
      host.notify('a', this.getAttribute('shadow_href'));
    });
  }
}

function initLayout() {
  try {
    moveSources();
    l10n.setLocale(host.getLocale());
  } catch (e) {
    require('log').error('initLayout: ' + e);
  }
  try {
    bindAnchors();
  } catch (e) {
    require('log').error('initLayout: ' + e);
  }
}
