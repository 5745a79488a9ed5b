// Browser tests: built page on loopback, Debian's Chromium driven by playwright-core.
console.log("e2e: no browser tests yet");
