// Probe of the content security policy on the local scheme: each attempt below reports whether it
// got through, and the results go to the test's message handler "probe" when all have settled.
"use strict";

const results = { violations: [], policy: "" };
document.addEventListener("securitypolicyviolation", (e) => {
  results.violations.push(e.effectiveDirective + " " + e.blockedURI);
  results.policy = e.originalPolicy;
});

function settle(promise, ms) {
  // Every attempt settles: a blocked one fails at once, one let through is answered by the
  // listener; the limit only keeps a broken probe from hanging the test.
  return Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("no answer"), ms))]);
}

function remoteScript(url) {
  return new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = url;
    s.onload = () => resolve("loaded");
    s.onerror = () => resolve("blocked");
    document.head.append(s);
  });
}

function socket(url) {
  return new Promise((resolve) => {
    try {
      const ws = new WebSocket(url);
      ws.onopen = () => resolve("open");
      ws.onerror = () => resolve("blocked");
    } catch (e) {
      resolve("blocked");
    }
  });
}

function image(img) {
  if (img.complete) return Promise.resolve(img.naturalWidth === 1 ? "loaded" : "blocked");
  return new Promise((resolve) => {
    img.onload = () => resolve(img.naturalWidth === 1 ? "loaded" : "blocked");
    img.onerror = () => resolve("blocked");
  });
}

window.addEventListener("load", async () => {
  const port = new URLSearchParams(location.search).get("port");
  const remote = "127.0.0.1:" + port;
  results.inline = window.inlineRan === true ? "ran" : "blocked";
  results.inlineStyle = getComputedStyle(document.getElementById("styled")).width;
  results.sheet = getComputedStyle(document.body).backgroundColor;
  results.dataImage = await settle(image(document.getElementById("data-image")), 5000);
  results.remoteScript = await settle(remoteScript("http://" + remote + "/x.js"), 5000);
  results.fetch = await settle(fetch("http://" + remote + "/f").then(() => "connected", () => "blocked"), 5000);
  results.socket = await settle(socket("ws://" + remote + "/w"), 5000);
  window.webkit.messageHandlers.probe.postMessage(JSON.stringify(results));
});
