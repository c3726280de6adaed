// The fault-code title lists, loaded on first use rather than with the page:
// together they are larger than all the rest of the page's script.
let lists = null;
let loading = null;

// Resolves with both lists once they are loaded; a failed load is tried again
// on the next call.
export function loadTitles() {
  loading ||= Promise.all([import('./dtc-generic.js'), import('./dtc-ford.js')]).then(
    ([generic, ford]) => (lists = { generic: generic.default, ford: ford.default }),
    (e) => {
      loading = null;
      throw e;
    });
  return loading;
}

// The lists { generic, ford } once loaded, else null.
export const titleLists = () => lists;
