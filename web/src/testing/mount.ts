// Mounts a component for unit tests without a browser document: Vue's own renderer over a tiny
// in-memory node tree. Enough for views whose setup and lifecycle are under test (requests,
// timers, streams); what they draw is checked in the browser checks instead.
import { createRenderer, defineComponent, h, type Component } from 'vue';

export interface TestNode {
  tag?: string;
  text?: string;
  parent: TestNode | null;
  children: TestNode[];
  props: Record<string, unknown>;
}

function node(fields: Partial<TestNode>): TestNode {
  return { parent: null, children: [], props: {}, ...fields };
}

function detach(child: TestNode): void {
  const parent = child.parent;
  if (!parent) return;
  parent.children.splice(parent.children.indexOf(child), 1);
  child.parent = null;
}

const { createApp } = createRenderer<TestNode, TestNode>({
  createElement: (tag) => node({ tag }),
  createText: (text) => node({ text }),
  createComment: (text) => node({ tag: '#comment', text }),
  setText: (n, text) => void (n.text = text),
  setElementText: (n, text) => {
    for (const c of n.children) c.parent = null;
    n.children = text ? [node({ text, parent: n })] : [];
  },
  insert: (child, parent, anchor) => {
    detach(child);
    const at = anchor ? parent.children.indexOf(anchor) : -1;
    if (at < 0) parent.children.push(child);
    else parent.children.splice(at, 0, child);
    child.parent = parent;
  },
  remove: detach,
  parentNode: (n) => n.parent,
  nextSibling: (n) => {
    const siblings = n.parent?.children ?? [];
    return siblings[siblings.indexOf(n) + 1] ?? null;
  },
  patchProp: (el, key, _prev, next) => void (el.props[key] = next),
});

export interface Mounted {
  /** The elements with this tag, in document order. */
  findAll(tag: string): TestNode[];
  unmount(): void;
}

/** The text inside a node, as a browser's textContent would read it. */
export function textOf(n: TestNode): string {
  return n.text !== undefined && n.tag === undefined ? n.text : n.children.map(textOf).join('');
}

// Views link with RouterLink, which the router registers; a test mounts no router, so a link is
// drawn as the anchor it would become.
const RouterLinkStub = defineComponent({
  props: { to: { type: [String, Object], required: true } },
  setup(props, { slots }) {
    return () => h('a', { href: typeof props.to === 'string' ? props.to : '' }, slots.default?.());
  },
});

export function mount(component: Component, props: Record<string, unknown> = {}): Mounted {
  const app = createApp(component, props);
  app.component('RouterLink', RouterLinkStub);
  const root = node({ tag: 'root' });
  app.mount(root);
  const walk = (n: TestNode, tag: string, out: TestNode[]): TestNode[] => {
    if (n.tag === tag) out.push(n);
    for (const c of n.children) walk(c, tag, out);
    return out;
  };
  return { findAll: (tag) => walk(root, tag, []), unmount: () => app.unmount() };
}
