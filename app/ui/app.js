// Stand-in for the settings page: it shows that the page, its script and its style sheet load
// from the application. Texts are set as text, never as HTML.
"use strict";

(function () {
  const card = document.createElement("section");
  card.className = "card";
  const heading = document.createElement("h2");
  heading.textContent = "Tolvane助手";
  const line = document.createElement("p");
  line.className = "muted";
  line.textContent = "设置页面正在准备中。";
  card.append(heading, line);
  document.getElementById("root").append(card);
  document.getElementById("pill").textContent = "就绪";
})();
