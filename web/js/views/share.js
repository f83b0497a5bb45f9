// The share form: a link that opens one address of the API on the caller's
// behalf for some days, optionally for reading only.

import * as api from "../api.js";
import { field, h, statusLine } from "../dom.js";
import { explain } from "../messages.js";
import { shareTarget } from "../share_target.js";

export function renderShare(ctx) {
  const status = statusLine();
  const suggestions = [`${location.origin}/api/common/WhoAmI`];
  if (ctx.me.isAdmin) suggestions.push(`${location.origin}/api/admin/users/`);

  const urlInput = h("input", {
    name: "url",
    type: "url",
    required: true,
    list: "share-suggestions",
    value: suggestions[suggestions.length - 1],
    "data-focus": true,
  });
  const forInput = h("input", { name: "sharedfor", autocomplete: "off", placeholder: "who gets the link" });
  const daysInput = h("input", { name: "lifespan", type: "number", min: 1, step: 1, required: true, value: "7" });
  const readOnlyInput = h("input", { name: "readonly", type: "checkbox", checked: true });
  const submit = h("button", { type: "submit" }, "Create link");
  const result = h("div", { id: "share-result", class: "result", hidden: true });

  const form = h(
    "form",
    { id: "share-form", class: "stack" },
    field(
      "Address",
      urlInput,
      "A share link opens one address of this server's API (JSON data such as WhoAmI or the user list), not a page of this application.",
    ),
    h("datalist", { id: "share-suggestions" }, suggestions.map((s) => h("option", { value: s }))),
    field("For whom", forInput),
    field("Days", daysInput),
    field("Read only", readOnlyInput, "The link then works for GET requests only."),
    h("div", { class: "actions" }, submit),
  );

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    status.clear();
    result.hidden = true;
    let target;
    try {
      target = shareTarget(urlInput.value, location.origin);
    } catch (err) {
      status.error(
        /cannot be empty/.test(err.message)
          ? "Enter the address to share."
          : `That is not a web address: ${urlInput.value.trim()}`,
      );
      return;
    }
    const days = Number(daysInput.value);
    if (!Number.isSafeInteger(days) || days < 1) {
      status.error("Days must be a whole number of at least 1.");
      return;
    }
    const request = {
      url: target.tokenUrl,
      sharedfor: forInput.value.trim(),
      lifespan: days,
      readonly: readOnlyInput.checked,
    };
    submit.disabled = true;
    try {
      const token = (await api.share(request)).trim();
      showResult(result, target, token, request);
    } catch (err) {
      if (err.signedOut) ctx.signedOut(err);
      else status.error(explain(err));
    } finally {
      submit.disabled = false;
    }
  });

  return h("section", { class: "card", id: "share" }, h("h1", {}, "Share a link"), status.el, form, result);
}

function showResult(result, target, token, request) {
  const link = target.link(token);
  const opens = target.link("").replace(/[?&]token=$/, "");
  const copied = h("span", { class: "muted", role: "status" });
  const linkField = h("input", {
    id: "share-link",
    type: "text",
    readonly: true,
    value: link,
    "aria-label": "Share link",
    onfocus: (event) => event.target.select(),
  });
  const copy = h(
    "button",
    {
      type: "button",
      class: "secondary",
      onclick: async () => {
        try {
          await navigator.clipboard.writeText(link);
          copied.textContent = "Copied.";
        } catch {
          linkField.select();
          copied.textContent = "Selected: copy it with Ctrl+C.";
        }
      },
    },
    "Copy",
  );
  const expires = new Date(Date.now() + request.lifespan * 86400000);
  const days = request.lifespan === 1 ? "1 day" : `${request.lifespan} days`;
  result.replaceChildren(
    h("h2", {}, "Your link"),
    h(
      "dl",
      { class: "facts" },
      h("dt", {}, "Opens"),
      h("dd", { id: "share-opens" }, h("code", {}, opens)),
      request.sharedfor ? [h("dt", {}, "For"), h("dd", {}, request.sharedfor)] : null,
      h("dt", {}, "Expires"),
      h("dd", { id: "share-expires" }, `in ${days}, ${expires.toLocaleString()}`),
      h("dt", {}, "Access"),
      h("dd", { id: "share-access" }, request.readonly ? "Read only (GET requests)" : "Reading and writing"),
    ),
    h("div", { class: "copy-row" }, linkField, copy),
    copied,
    h("p", { class: "muted small" }, "Anyone with the link can use it until it expires; it cannot be withdrawn."),
  );
  result.hidden = false;
}
