// Client-side routes in the URL fragment ("#/users"). The node serves only "/", the assets and
// the API; any route not listed opens the overview.
import type { Component } from 'vue';
import { createRouter, createWebHashHistory, type RouteComponent, type RouteRecordRaw } from 'vue-router';
import { setUnauthorizedHandler } from './api';
import { checkSession, forgetSession, mayOpenView, session } from './session';
import { viewList } from './viewList';
import LoginView from './views/LoginView.vue';
import OverviewView from './views/OverviewView.vue';

// Every view but the sign-in and the overview is loaded when first opened, so the first page
// needs only its own code.
const UsersView = () => import('./views/UsersView.vue');
const SettingsView = () => import('./views/SettingsView.vue');
const AuditView = () => import('./views/AuditView.vue');
const EventsView = () => import('./views/EventsView.vue');
const CertificatesView = () => import('./views/CertificatesView.vue');
const PolicyView = () => import('./views/PolicyView.vue');
const SecurityView = () => import('./views/SecurityView.vue');
const CronView = () => import('./views/CronView.vue');
const FTPView = () => import('./views/FTPView.vue');
const ServicesView = () => import('./views/ServicesView.vue');
const FilesView = () => import('./views/FilesView.vue');
const OperationsView = () => import('./views/OperationsView.vue');
const NetworkView = () => import('./views/NetworkView.vue');
const FleetView = () => import('./views/FleetView.vue');
const ObservabilityView = () => import('./views/ObservabilityView.vue');
const ProjectsView = () => import('./views/ProjectsView.vue');
const WorkloadsView = () => import('./views/WorkloadsView.vue');
const StacksView = () => import('./views/StacksView.vue');
const DockerView = () => import('./views/DockerView.vue');
const DatabasesView = () => import('./views/DatabasesView.vue');
const DomainsView = () => import('./views/DomainsView.vue');
const EmailView = () => import('./views/EmailView.vue');
const WebmailView = () => import('./views/WebmailView.vue');
const AreaView = () => import('./views/AreaView.vue');

// The view of each entry of the view list; an area without one shows the placeholder area view.
const views: Record<string, Component | (() => Promise<RouteComponent>)> = {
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
