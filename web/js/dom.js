// Builds elements without innerHTML, so that texts from the server (names,
// error messages) can never become markup.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else if (name === "class") {
      el.className = value;
    } else if (name === "value" || name === "checked") {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

// A status line that tells of success or shows the server's error text.
export function statusLine() {
  const el = h("p", { class: "status", role: "status", hidden: true });
  return {
    el,
    clear() {
      el.hidden = true;
      el.textContent = "";
      el.className = "status";
      el.setAttribute("role", "status");
    },
    ok(text) {
      el.hidden = false;
      el.className = "status ok";
      el.setAttribute("role", "status");
      el.textContent = text;
    },
    error(text) {
      el.hidden = false;
      el.className = "status error";
      el.setAttribute("role", "alert");
      el.textContent = text;
    },
  };
}

// A labelled form field; the input is returned beside its wrapper.
export function field(label, input, hint) {
  const id = input.id || `f-${Math.random().toString(36).slice(2, 9)}`;
  input.id = id;
  const wrap =
    input.type === "checkbox"
      ? h("div", { class: "field check" }, input, h("label", { for: id }, label))
      : h("div", { class: "field" }, h("label", { for: id }, label), input);
  if (hint) wrap.append(h("small", { class: "muted" }, hint));
  return wrap;
}
