// Small line icons of the navigation.
const paths: Record<string, string> = {
  map: 'M3 6l6-3 6 3 6-3v15l-6 3-6-3-6 3zM9 3v15M15 6v15',
  scenarios: 'M5 4h14v16H5zM8 8h8M8 12h8M8 16h5',
  run: 'M7 4l13 8-13 8z',
  history: 'M12 7v5l3 3M3.5 12a8.5 8.5 0 1 0 2.5-6M3 4v4h4',
  insights: 'M4 20V10M10 20V4M16 20v-7M22 20H2',
  cluster: 'M12 2l9 5v10l-9 5-9-5V7zM12 12l9-5M12 12v10M12 12L3 7',
  search: 'M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM15.5 15.5L21 21',
  reload: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
};

export function Icon({ name }: { name: string }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
      <path d={paths[name] ?? ''} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
