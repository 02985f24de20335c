export default function Explorer() {
  return <div class="explorer" data-testid="explorer-view" />;
}
