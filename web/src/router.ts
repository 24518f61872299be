// Client-side routes in the URL fragment ("#/users"). The node serves only "/", the assets and
// the API; any route not listed opens the overview.
import type { Component } from 'vue';
import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';
import { setUnauthorizedHandler } from './api';
import { checkSession, forgetSession, mayOpenView, session } from './session';
import { viewList } from './viewList';
import LoginView from './views/LoginView.vue';
import OverviewView from './views/OverviewView.vue';
import UsersView from './views/UsersView.vue';
import SettingsView from './views/SettingsView.vue';
import AuditView from './views/AuditView.vue';
import EventsView from './views/EventsView.vue';
import CertificatesView from './views/CertificatesView.vue';
import PolicyView from './views/PolicyView.vue';
import SecurityView from './views/SecurityView.vue';
import AreaView from './views/AreaView.vue';
import CronView from './views/CronView.vue';
import FTPView from './views/FTPView.vue';
import ServicesView from './views/ServicesView.vue';
import FilesView from './views/FilesView.vue';
import OperationsView from './views/OperationsView.vue';
import NetworkView from './views/NetworkView.vue';
import FleetView from './views/FleetView.vue';
import ObservabilityView from './views/ObservabilityView.vue';
import ProjectsView from './views/ProjectsView.vue';
import WorkloadsView from './views/WorkloadsView.vue';
import StacksView from './views/StacksView.vue';
import DockerView from './views/DockerView.vue';
import DatabasesView from './views/DatabasesView.vue';
import DomainsView from './views/DomainsView.vue';
import EmailView from './views/EmailView.vue';
import WebmailView from './views/WebmailView.vue';

// The view of each entry of the view list; an area without one shows the placeholder area view.
const views: Record<string, Component> = {
  overview: OverviewView,
  users: UsersView,
  settings: SettingsView,
  audit: AuditView,
  events: EventsView,
  certificates: CertificatesView,
  policy: PolicyView,
  security: SecurityView,
  files: FilesView,
  operations: OperationsView,
  cron: CronView,
  network: NetworkView,
  fleet: FleetView,
  observability: ObservabilityView,
  ftp: FTPView,
  projects: ProjectsView,
  workloads: WorkloadsView,
  stacks: StacksView,
  services: ServicesView,
  docker: DockerView,
  databases: DatabasesView,
  domains: DomainsView,
  email: EmailView,
  webmail: WebmailView,
};

const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: LoginView, meta: { public: true } },
  ...viewList.map(
    ({ name, aliases }): RouteRecordRaw => ({
      path: `/${name}`,
      name,
      component: views[name] ?? AreaView,
      alias: aliases ?? [],
      props: views[name] ? {} : { area: name },
    }),
  ),
  { path: '/:unknown(.*)*', redirect: { name: 'overview' } },
];

export const router = createRouter({
  history: createWebHashHistory(),
  routes,
  scrollBehavior: () => ({ top: 0 }),
});

router.beforeEach(async (to) => {
  if (!session.checked) await checkSession();
  if (to.meta.public) {
    if (to.name === 'login' && session.user) return { name: 'overview' };
    return true;
  }
  if (!session.user) {
    const redirect = to.fullPath !== '/' ? to.fullPath : undefined;
    return { name: 'login', query: redirect ? { redirect } : {} };
  }
  // A view the role may not open is never shown: the overview says why instead.
  if (typeof to.name === 'string' && !mayOpenView(to.name)) {
    return { name: 'overview', query: { denied: to.name } };
  }
  return true;
});

setUnauthorizedHandler(() => {
  // The first session check runs inside the navigation guard, which sends the page on itself.
  if (!session.checked) return;
  const current = router.currentRoute.value;
  if (current.name === 'login') return;
  const hadUser = session.user !== null;
  forgetSession(hadUser ? 'Your session has ended. Please sign in again.' : '');
  void router.push({ name: 'login', query: { redirect: current.fullPath } });
});
