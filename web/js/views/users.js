// User administration: list, add (with a password), edit and delete. The
// server decides who may do this; a refusal is shown with its own text.

import * as api from "../api.js";
import { field, h, statusLine } from "../dom.js";

const TEXT_MEMBERS = ["login", "displayName", "name", "surname", "role", "idOAuth"];

export function renderUsers(ctx) {
  const status = statusLine();
  const tbody = h("tbody");
  const table = h(
    "table",
    { id: "users-table", hidden: true },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        ["#", "Login", "Display name", "Name", "Role", "Admin", "Identity provider id", ""].map((t) => h("th", {}, t)),
      ),
    ),
    tbody,
  );
  const form = userForm();
  form.el.hidden = true;
  const refused = h("p", { class: "muted", hidden: true }, "Only administrators manage users.");
  let users = [];

  function failed(err) {
    if (err.signedOut) ctx.signedOut(err.message);
    else status.error(err.message);
  }

  async function reload() {
    try {
      users = (await api.listUsers()) || [];
    } catch (err) {
      table.hidden = true;
      form.el.hidden = true;
      refused.hidden = err.status !== 403;
      failed(err);
      return;
    }
    table.hidden = false;
    form.el.hidden = false;
    tbody.replaceChildren(...users.map(row));
    if (users.length === 0) {
      tbody.append(h("tr", {}, h("td", { colspan: 8, class: "muted" }, "No users yet.")));
    }
  }

  function row(user) {
    const del = h("button", { type: "button", class: "danger small", "data-action": "delete" }, "Delete");
    const cancel = h("button", { type: "button", class: "secondary small", hidden: true }, "Keep");
    // Deleting takes two clicks: the first one asks.
    del.addEventListener("click", async () => {
      if (!del.dataset.armed) {
        del.dataset.armed = "1";
        del.textContent = "Really delete?";
        cancel.hidden = false;
        return;
      }
      status.clear();
      try {
        await api.deleteUser(user.id);
        status.ok(`User ${user.login} deleted.`);
        if (form.editing() === user.id) form.reset();
        await reload();
      } catch (err) {
        failed(err);
      }
    });
    cancel.addEventListener("click", () => {
      delete del.dataset.armed;
      del.textContent = "Delete";
      cancel.hidden = true;
    });
    const edit = h(
      "button",
      { type: "button", class: "secondary small", "data-action": "edit", onclick: () => form.edit(user) },
      "Edit",
    );
    return h(
      "tr",
      { "data-login": user.login, "data-id": user.id },
      h("td", {}, String(user.id ?? "")),
      h("td", {}, user.login),
      h("td", {}, user.displayName || ""),
      h("td", {}, [user.name, user.surname].filter(Boolean).join(" ")),
      h("td", {}, user.role),
      h("td", {}, user.isAdmin ? "yes" : ""),
      h("td", {}, user.idOAuth || ""),
      h("td", {}, h("div", { class: "row-actions" }, edit, del, cancel)),
    );
  }

  form.onSubmit(async (id, body) => {
    status.clear();
    try {
      const saved = id ? await api.updateUser(id, body) : await api.addUser(body);
      status.ok(id ? `User ${saved.login} saved.` : `User ${saved.login} added as number ${saved.id}.`);
      form.reset();
      await reload();
    } catch (err) {
      failed(err);
    }
  });

  reload();
  return h("section", { class: "card wide", id: "users" }, h("h1", {}, "Users"), status.el, refused, table, form.el);
}

// One form for adding and for editing. An update replaces every text member,
// so the form always sends all of them; an empty password keeps the old one.
function userForm() {
  const inputs = {
    login: h("input", { name: "login", required: true, autocomplete: "off" }),
    password: h("input", { name: "password", type: "password", autocomplete: "new-password" }),
    role: h("input", { name: "role", list: "roles", autocomplete: "off" }),
    displayName: h("input", { name: "displayName", autocomplete: "off" }),
    name: h("input", { name: "name", autocomplete: "off" }),
    surname: h("input", { name: "surname", autocomplete: "off" }),
    idOAuth: h("input", { name: "idOAuth", autocomplete: "off" }),
    isAdmin: h("input", { name: "isAdmin", type: "checkbox" }),
  };
  const title = h("h2", {}, "Add a user");
  const submit = h("button", { type: "submit" }, "Add user");
  const cancel = h("button", { type: "button", class: "secondary", hidden: true }, "Cancel");
  const passwordHint = h("small", { class: "muted" }, "Needed for signing in with a password.");
  const adminField = field("Administrator flag", inputs.isAdmin, "Set at creation only.");
  let editingId = 0;
  let handler = async () => {};

  const el = h(
    "form",
    { id: "user-form", class: "grid" },
    title,
    field("Login", inputs.login),
    h("div", { class: "field" }, h("label", { for: "user-password" }, "Password"), inputs.password, passwordHint),
    field("Role", inputs.role, "ADMIN may manage users."),
    field("Display name", inputs.displayName),
    field("Name", inputs.name),
    field("Surname", inputs.surname),
    field("Identity provider id", inputs.idOAuth),
    adminField,
    h("datalist", { id: "roles" }, h("option", { value: "ADMIN" }), h("option", { value: "CLIENT" })),
    h("div", { class: "actions" }, submit, cancel),
  );
  inputs.password.id = "user-password";

  function reset() {
    editingId = 0;
    el.reset();
    title.textContent = "Add a user";
    submit.textContent = "Add user";
    passwordHint.textContent = "Needed for signing in with a password.";
    adminField.hidden = false;
    cancel.hidden = true;
  }

  function edit(user) {
    reset();
    editingId = user.id;
    for (const name of TEXT_MEMBERS) inputs[name].value = user[name] || "";
    title.textContent = `Edit user ${user.id}`;
    submit.textContent = "Save";
    passwordHint.textContent = "Leave empty to keep the current password.";
    adminField.hidden = true;
    cancel.hidden = false;
    inputs.login.focus();
  }

  cancel.addEventListener("click", reset);
  el.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = {};
    for (const name of TEXT_MEMBERS) body[name] = inputs[name].value;
    if (inputs.password.value !== "" || !editingId) body.password = inputs.password.value;
    if (!editingId) body.isAdmin = inputs.isAdmin.checked;
    submit.disabled = true;
    try {
      await handler(editingId, body);
    } finally {
      submit.disabled = false;
    }
  });

  return {
    el,
    reset,
    edit,
    editing: () => editingId,
    onSubmit(fn) {
      handler = fn;
    },
  };
}
