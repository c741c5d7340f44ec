/// <reference types="vite/client" />

declare module "virtual:skill-icon-ids" {
  const ids: string[];
  export default ids;
}
