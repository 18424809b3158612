// Hands a link to the desktop application through the native host, as the browser extension does
// when it takes over a download. The test calls it from the service worker.
const HOST = "com.tovrel.tvl";

self.handOff = (url) =>
  chrome.runtime.sendNativeMessage(HOST, {
    type: "add_download",
    url,
    source: "tvl-e2e-extension",
    extension_version: chrome.runtime.getManifest().version,
  });
